#pragma once
// The program's small JSON documents: the built-in platform-support manifest,
// "update-prefs.json", "staged-update.json" and the two "index.json" files of
// the kept items and the cached originals.
//
// Reading is strict (a listed key given twice, a missing required key, null
// where none is allowed, a wrong type, trailing text or nesting of 128 levels
// fail the whole document); each *_or_* reader turns a failure into the
// document's fixed fallback so that no read error reaches the user. Writing
// is compact and byte-exact. Nothing here touches a file.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "kept-conversations/kept_index.hpp"
#include "originals-cache/originals_cache.hpp"
#include "records/decode.hpp"
#include "records/enums.hpp"
#include "records/writer.hpp"

namespace bv::records {

// ---- platform-support manifest ---------------------------------------------------

struct PlatformLine {
  std::string id;
  std::string platform;
  std::string arch;
  std::string status;
  std::optional<std::string> min_version;  // "minVersion"; absent or null: none
  bool operator==(const PlatformLine&) const = default;
};

struct PlatformsFile {
  std::vector<PlatformLine> lines;
};

// The manifest carried in the program.
extern const std::string_view kPlatformsManifest;

Result<PlatformsFile> parse_platforms_file(std::string_view text);
// The lines, or none when the text cannot be read.
std::vector<PlatformLine> platform_lines_or_empty(std::string_view text);

// ---- updater files -----------------------------------------------------------------

// "update-prefs.json"
struct Prefs {
  bool auto_install = true;  // absent: true
  // {"auto_install":true} or {"auto_install":false}
  std::string serialize() const;
};
Result<Prefs> parse_prefs(std::string_view bytes);
// A malformed file counts as the default (automatic install on); a missing or
// unreadable file is the caller's Prefs{}.
Prefs prefs_or_default(std::string_view bytes);

// "staged-update.json"
struct StagedMeta {
  std::string version;
  std::string signature;
  // {"version":"...","signature":"..."}
  std::string serialize() const;
  bool operator==(const StagedMeta&) const = default;
};
Result<StagedMeta> parse_staged_meta(std::string_view bytes);
// Nothing staged when the file is malformed.
std::optional<StagedMeta> staged_meta_or_none(std::string_view bytes);

// ---- the stores' indexes -----------------------------------------------------------
// The two "index.json" codecs belong to the store libraries; their names here
// stay for the application's callers.

using KeptMeta = kept_conversations::Meta;
using KeptIndex = kept_conversations::Index;
using kept_conversations::kept_item_key;
using kept_conversations::parse_kept_index;
// No entries when the file is malformed.
KeptIndex kept_index_or_empty(std::string_view bytes);

using OriginalsEntry = originals_cache::Entry;
using OriginalsIndex = originals_cache::Index;
using originals_cache::parse_originals_index;
// No entries and no pins when the file is malformed.
OriginalsIndex originals_index_or_empty(std::string_view bytes);

// ---- decoders of the document records --------------------------------------------------

#define BV_RECORDS_DECODER(R)                \
  template <>                                \
  struct Decode<R> {                         \
    static Result<R> from(const Json& value); \
  }
BV_RECORDS_DECODER(PlatformLine);
BV_RECORDS_DECODER(PlatformsFile);
BV_RECORDS_DECODER(Prefs);
BV_RECORDS_DECODER(StagedMeta);
#undef BV_RECORDS_DECODER

// A JSON object with free member names; a name given twice keeps the later value.
template <class T>
struct Decode<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> from(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [name, value] : v.get_ref<const Json::object_t&>()) {
      auto r = decode<T>(value);
      if (!r) return fail(std::move(r.error()));
      out.insert_or_assign(name, std::move(*r));
    }
    return out;
  }
};

// A JSON array whose repeated elements count once.
template <class T>
struct Decode<std::set<T>> {
  static Result<std::set<T>> from(const Json& v) {
    auto list = decode<std::vector<T>>(v);
    if (!list) return fail(std::move(list.error()));
    return std::set<T>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
};

}  // namespace bv::records
