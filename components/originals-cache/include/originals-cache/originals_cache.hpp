#pragma once
// The originals cache of one workspace folder: sealed copies of uploaded
// documents ("<sha256 of document id>.boc") and "index.json" with each copy's
// knowledge base, sizes and last use, and the pinned knowledge bases, whose
// copies are never evicted. Each store names its byte budget; the least
// recently used unpinned copies make room.
//
// The caller hands in the folder, the 32-byte key, the clock and the budget,
// and gives the cache to one operation at a time; it has no lock of its own.
// An unreadable "index.json" opens an empty cache whose sweep removes the
// copies it no longer names (they can be fetched again).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "kept-conversations/sealed_file.hpp"

namespace bv::originals_cache {

using kept_conversations::Bytes;

inline constexpr std::string_view kIndexFileName = "index.json";

struct Entry {
  std::string knowledge_base_id;
  std::uint64_t bytes = 0;
  std::uint64_t stored_bytes = 0;  // bytes + 32
  std::uint64_t last_opened_ms = 0;
  bool operator==(const Entry&) const = default;
};

// "index.json": {"entries":{"<document id>":{"knowledge_base_id":..,"bytes":..,
// "stored_bytes":..,"last_opened_ms":..},...},"pinned":[..]}, compact, in byte
// order. Reading takes the members in any order; a missing "pinned" is none.
struct Index {
  std::map<std::string, Entry> entries;  // by document id
  std::set<std::string> pinned;          // knowledge base ids; repeats count once
  std::string serialize() const;
};

Result<Index> parse_originals_index(std::string_view bytes);

struct PutRequest {
  std::string document_id;
  std::string knowledge_base_id;
  std::optional<std::string> sha256;  // hex, any case; absent: no digest check
  std::uint64_t bytes = 0;            // the declared length
  std::uint64_t now_ms = 0;
  std::uint64_t budget = 0;  // most bytes the sealed copies may take after the store
};

struct OriginalsCacheError {
  enum class Kind : std::uint8_t { HashMismatch, SizeMismatch, TooLarge, PinnedFull, Io, Encrypt };
  Kind kind = Kind::Io;
  std::uint64_t first = 0;   // SizeMismatch: declared; TooLarge: bytes; PinnedFull: pinned
  std::uint64_t second = 0;  // SizeMismatch: actual; TooLarge, PinnedFull: budget
  std::string io;            // Io: the system's text

  static OriginalsCacheError io_error(std::string text) { return {Kind::Io, 0, 0, std::move(text)}; }
  std::string message() const;
};

template <class T>
using CacheResult = std::expected<T, OriginalsCacheError>;

struct CopyLookup {
  enum class Status : std::uint8_t { Found, NotCached, Dropped };
  Status status = Status::NotCached;
  Bytes bytes;  // Found: the document
};

class OriginalsCache {
 public:
  // Creates the folder (0700), builds the cipher (a refused key is Encrypt),
  // loads the index and sweeps.
  static CacheResult<OriginalsCache> open(const std::filesystem::path& dir, std::span<const std::uint8_t> key);

  // Checks size, digest, budget and pinned room (in that order, before any
  // sealing), seals, writes, records and evicts. Gives the evicted ids.
  CacheResult<std::vector<std::string>> put(const PutRequest& request, std::span<const std::uint8_t> document);
  // Found refreshes last_opened_ms to now_ms.
  CacheResult<CopyLookup> get(std::string_view document_id, std::uint64_t now_ms);
  CacheResult<void> set_pinned(std::string_view knowledge_base_id, bool pinned);
  std::vector<std::string> pinned() const;
  // Removes the copies of a knowledge base and its pin; gives the number removed.
  CacheResult<std::size_t> forget_base(std::string_view knowledge_base_id);
  bool contains(std::string_view document_id) const;

  const Index& index() const { return index_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  OriginalsCache(std::filesystem::path dir, kept_conversations::SealCipher cipher)
      : dir_(std::move(dir)), cipher_(std::move(cipher)) {}

  CacheResult<void> save_index();
  CacheResult<void> sweep();
  CacheResult<std::vector<std::string>> evict(std::uint64_t budget, std::string_view kept_id);
  CacheResult<void> forget_document(std::string_view document_id);
  std::filesystem::path copy_path(std::string_view document_id) const;

  std::filesystem::path dir_;
  kept_conversations::SealCipher cipher_;
  Index index_;
};

// Total length of the regular files below dir, symbolic links not followed;
// 0 when dir does not exist. The error is the system's text.
Result<std::uint64_t> folder_size(const std::filesystem::path& dir);

}  // namespace bv::originals_cache
