// The program's own small JSON documents as read back from disk: the platform
// manifest, the updater's two files and the two store indexes. Each document
// that reads is written again and reads back the same; the fallback readers
// never fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "records/files.hpp"
#include "records/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::records;
  const std::string_view text = bv::fuzz::as_text(data, size);

  if (auto doc = parse_document(text)) {
    auto again = parse_document(doc->dump());
    BV_FUZZ_CHECK(again && *again == *doc);
  }
  if (auto platforms = parse_platforms_file(text)) BV_FUZZ_CHECK(platform_lines_or_empty(text) == platforms->lines);
  if (auto prefs = parse_prefs(text)) {
    auto again = parse_prefs(prefs->serialize());
    BV_FUZZ_CHECK(again && again->auto_install == prefs->auto_install);
  }
  (void)prefs_or_default(text);
  if (auto staged = parse_staged_meta(text)) {
    BV_FUZZ_CHECK(parse_staged_meta(staged->serialize()) == staged);
    BV_FUZZ_CHECK(staged_meta_or_none(text) == *staged);
  }
  if (auto kept = parse_kept_index(text)) {
    auto again = parse_kept_index(kept->serialize());
    BV_FUZZ_CHECK(again && again->entries == kept->entries);
    BV_FUZZ_CHECK(kept_index_or_empty(text).entries == kept->entries);
  }
  if (auto originals = parse_originals_index(text)) {
    auto again = parse_originals_index(originals->serialize());
    BV_FUZZ_CHECK(again && again->entries == originals->entries && again->pinned == originals->pinned);
    BV_FUZZ_CHECK(originals_index_or_empty(text).entries == originals->entries);
  }
  return 0;
}
