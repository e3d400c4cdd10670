#pragma once
// Tables built at run time for the tests: files compressed here, a layout
// from the same builder the build uses.
#include <brotli/encode.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "context/front_end.hpp"

namespace bv::context::testing {

inline std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

inline StoredBytes as_stored(const std::string& s) {
  return StoredBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Owns the bytes and arrays that a FrontEndTables record refers to.
struct RuntimeTables {
  std::deque<std::string> keys, stored;
  std::vector<StaticEntry<StoredBytes>> entries;
  std::vector<HashSource> global;
  std::vector<StaticEntry<std::span<const HashSource>>> page_entries;
  StaticLayout layout, page_layout;
  FrontEndTables tables;

  // Files by path with their stored (already compressed or damaged) bytes.
  explicit RuntimeTables(const std::map<std::string, std::string>& stored_by_path) {
    std::vector<std::string_view> ks;
    for (const auto& [k, v] : stored_by_path) {
      keys.push_back(k);
      stored.push_back(v);
      ks.push_back(keys.back());
    }
    layout = *build_static_layout(ks);
    for (std::size_t slot : layout.slot_to_key) entries.push_back({keys[slot], as_stored(stored[slot])});
    tables.files = {layout.seed, layout.displacements, entries};
  }
};

inline std::string read_fixture(const std::string& rel) {
  std::ifstream in(std::filesystem::path(BV_TEST_SOURCE_DIR) / "fixture_dist" / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bv::context::testing

namespace bv::context {
const FrontEndTables& fixture_front_end();
}
