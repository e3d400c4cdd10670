#include "originals-cache/originals_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "kept-conversations/index_json.hpp"

namespace bv::originals_cache {

namespace fs = std::filesystem;
namespace kc = kept_conversations;
namespace ij = kept_conversations::index_json;
using ij::Doc;

namespace {

// An index this large would name far more documents than a cache holds; a
// larger file is treated as unreadable instead of being read whole.
constexpr std::size_t kMaxIndexBytes = std::size_t{64} << 20;

std::unexpected<OriginalsCacheError> io_fail(std::string text) {
  return std::unexpected(OriginalsCacheError::io_error(std::move(text)));
}

std::unexpected<OriginalsCacheError> refuse(OriginalsCacheError::Kind kind, std::uint64_t first = 0,
                                            std::uint64_t second = 0) {
  return std::unexpected(OriginalsCacheError{kind, first, second, {}});
}

std::string associated_data(std::string_view document_id) {
  std::string aad(kc::kOriginalsLabel);
  aad += document_id;
  return aad;
}

std::string copy_name(std::string_view document_id) {
  return kc::sealed_file_name(document_id, kc::kOriginalsExtension);
}

bool same_hex_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Entry> decode_entry(const Doc& v) {
  static constexpr std::array<std::string_view, 4> kNames{"knowledge_base_id", "bytes", "stored_bytes",
                                                          "last_opened_ms"};
  auto m = ij::record_members(v, kNames, 4);
  if (!m) return fail(std::move(m.error()));
  auto kb = ij::string_value(*(*m)[0]);
  if (!kb) return fail(std::move(kb.error()));
  std::array<std::uint64_t, 3> n{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto u = ij::u64_value(*(*m)[i + 1]);
    if (!u) return fail(std::move(u.error()));
    n[i] = *u;
  }
  return Entry{std::move(*kb), n[0], n[1], n[2]};
}

}  // namespace

std::string Index::serialize() const {
  Doc list = Doc::object();
  for (const auto& [id, e] : entries) {
    Doc item = Doc::object();
    ij::append_member(item, "knowledge_base_id", e.knowledge_base_id);
    ij::append_member(item, "bytes", e.bytes);
    ij::append_member(item, "stored_bytes", e.stored_bytes);
    ij::append_member(item, "last_opened_ms", e.last_opened_ms);
    ij::append_member(list, id, std::move(item));
  }
  Doc pins = Doc::array();
  for (const auto& kb : pinned) pins.push_back(kb);
  Doc doc = Doc::object();
  ij::append_member(doc, "entries", std::move(list));
  ij::append_member(doc, "pinned", std::move(pins));
  return ij::write(doc);
}

Result<Index> parse_originals_index(std::string_view bytes) {
  auto doc = ij::parse(bytes);
  if (!doc) return fail(std::move(doc.error()));
  static constexpr std::array<std::string_view, 2> kNames{"entries", "pinned"};
  auto m = ij::record_members(*doc, kNames, 1);
  if (!m) return fail(std::move(m.error()));
  Index index;
  auto walked = ij::each_member(*(*m)[0], [&](const std::string& id, const Doc& value) -> Result<void> {
    auto entry = decode_entry(value);
    if (!entry) return fail(std::move(entry.error()));
    index.entries.insert_or_assign(id, std::move(*entry));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  if (const Doc* pins = (*m)[1]; pins != nullptr) {
    if (!pins->is_array()) return fail("invalid type: expected a sequence");
    for (const Doc& kb : *pins) {
      auto s = ij::string_value(kb);
      if (!s) return fail(std::move(s.error()));
      index.pinned.insert(std::move(*s));
    }
  }
  return index;
}

std::string OriginalsCacheError::message() const {
  switch (kind) {
    case Kind::HashMismatch: return "the file does not match the one uploaded";
    case Kind::SizeMismatch: return fmt::format("the file is {} bytes, not the {} uploaded", second, first);
    case Kind::TooLarge: return fmt::format("the file ({} bytes) is larger than the cache ({} bytes)", first, second);
    case Kind::PinnedFull:
      return fmt::format("files kept for offline use ({} bytes) leave no room in the cache ({} bytes)", first, second);
    case Kind::Io: return io;
    case Kind::Encrypt: return "the file could not be encrypted";
  }
  return io;
}

fs::path OriginalsCache::copy_path(std::string_view document_id) const { return dir_ / copy_name(document_id); }

CacheResult<OriginalsCache> OriginalsCache::open(const fs::path& dir, std::span<const std::uint8_t> key) {
  if (auto made = kc::make_store_dir(dir); !made) return io_fail(std::move(made.error()));
  auto cipher = kc::SealCipher::create(key);
  if (!cipher) return refuse(OriginalsCacheError::Kind::Encrypt);
  OriginalsCache cache(dir, std::move(*cipher));
  auto file = kc::read_whole_file(dir / kIndexFileName, kMaxIndexBytes);
  if (!file) return io_fail(std::move(file.error()));
  if (!file->missing && !file->too_large) {
    // An unreadable index counts as empty; its copies can be fetched again.
    if (auto parsed = parse_originals_index(file->bytes)) cache.index_ = std::move(*parsed);
  }
  if (auto swept = cache.sweep(); !swept) return std::unexpected(std::move(swept.error()));
  return cache;
}

CacheResult<void> OriginalsCache::save_index() {
  const std::string text = index_.serialize();
  auto written = kc::write_sealed_file(dir_, kIndexFileName,
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return io_fail(std::move(written.error()));
  return {};
}

CacheResult<void> OriginalsCache::sweep() {
  std::set<std::string> expected;
  for (const auto& [id, e] : index_.entries) expected.insert(copy_name(id));
  auto swept = kc::sweep_store_dir(dir_, kc::kOriginalsExtension, expected, false);
  if (!swept) return io_fail(std::move(swept.error()));
  return {};
}

CacheResult<std::vector<std::string>> OriginalsCache::put(const PutRequest& r, std::span<const std::uint8_t> document) {
  using K = OriginalsCacheError::Kind;
  const std::uint64_t n = document.size();
  if (n != r.bytes) return refuse(K::SizeMismatch, r.bytes, n);
  if (r.sha256 && !same_hex_ignoring_case(*r.sha256, sha256_hex(document))) return refuse(K::HashMismatch);
  const std::uint64_t sealed_length = n + kc::kSealOverhead;
  if (sealed_length > r.budget) return refuse(K::TooLarge, n, r.budget);
  std::uint64_t pinned_bytes = 0;
  for (const auto& [id, e] : index_.entries) {
    if (id != r.document_id && index_.pinned.contains(e.knowledge_base_id)) pinned_bytes += e.stored_bytes;
  }
  // Written as a subtraction so huge recorded sizes cannot wrap the sum.
  if (pinned_bytes > r.budget - sealed_length) return refuse(K::PinnedFull, pinned_bytes, r.budget);

  auto sealed = kc::seal_file(cipher_, kc::kOriginalsMagic, associated_data(r.document_id), document);
  if (!sealed) return refuse(K::Encrypt);
  if (auto w = kc::write_sealed_file(dir_, copy_name(r.document_id), *sealed); !w) return io_fail(std::move(w.error()));
  sealed->clear();
  sealed->shrink_to_fit();
  index_.entries.insert_or_assign(r.document_id, Entry{r.knowledge_base_id, n, sealed_length, r.now_ms});
  auto evicted = evict(r.budget, r.document_id);
  if (!evicted) return evicted;
  if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  return evicted;
}

CacheResult<std::vector<std::string>> OriginalsCache::evict(std::uint64_t budget, std::string_view kept_id) {
  std::vector<std::string> evicted;
  for (;;) {
    std::uint64_t total = 0;
    const std::pair<const std::string, Entry>* victim = nullptr;
    for (const auto& item : index_.entries) {
      total += item.second.stored_bytes;
      if (item.first == kept_id || index_.pinned.contains(item.second.knowledge_base_id)) continue;
      if (victim == nullptr ||
          std::tie(item.second.last_opened_ms, item.first) < std::tie(victim->second.last_opened_ms, victim->first)) {
        victim = &item;
      }
    }
    if (total <= budget || victim == nullptr) return evicted;
    const std::string id = victim->first;
    if (auto r = kc::remove_file_if_present(copy_path(id)); !r) return io_fail(std::move(r.error()));
    index_.entries.erase(id);
    evicted.push_back(id);
  }
}

CacheResult<void> OriginalsCache::forget_document(std::string_view document_id) {
  if (auto r = kc::remove_file_if_present(copy_path(document_id)); !r) return io_fail(std::move(r.error()));
  if (auto it = index_.entries.find(std::string(document_id)); it != index_.entries.end()) {
    index_.entries.erase(it);
    return save_index();
  }
  return {};
}

CacheResult<CopyLookup> OriginalsCache::get(std::string_view document_id, std::uint64_t now_ms) {
  using S = CopyLookup::Status;
  auto it = index_.entries.find(std::string(document_id));
  if (it == index_.entries.end()) return CopyLookup{S::NotCached, {}};
  kc::SealedOpen opened =
      kc::open_sealed_file(cipher_, copy_path(document_id), kc::kOriginalsMagic, associated_data(document_id));
  switch (opened.outcome) {
    case kc::SealedOpen::Outcome::Missing: {
      index_.entries.erase(it);
      if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
      return CopyLookup{S::Dropped, {}};
    }
    case kc::SealedOpen::Outcome::Damaged: {
      if (auto r = forget_document(document_id); !r) return std::unexpected(std::move(r.error()));
      return CopyLookup{S::Dropped, {}};
    }
    case kc::SealedOpen::Outcome::IoError: return io_fail(std::move(opened.error));
    case kc::SealedOpen::Outcome::Plaintext: break;
  }
  it->second.last_opened_ms = now_ms;
  if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  return CopyLookup{S::Found, std::move(opened.plaintext)};
}

CacheResult<void> OriginalsCache::set_pinned(std::string_view knowledge_base_id, bool pinned) {
  const std::string kb(knowledge_base_id);
  const bool changed = pinned ? index_.pinned.insert(kb).second : index_.pinned.erase(kb) > 0;
  if (!changed) return {};
  return save_index();
}

std::vector<std::string> OriginalsCache::pinned() const { return {index_.pinned.begin(), index_.pinned.end()}; }

CacheResult<std::size_t> OriginalsCache::forget_base(std::string_view knowledge_base_id) {
  std::vector<std::string> ids;
  for (const auto& [id, e] : index_.entries) {
    if (e.knowledge_base_id == knowledge_base_id) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (auto r = kc::remove_file_if_present(copy_path(id)); !r) return io_fail(std::move(r.error()));
    index_.entries.erase(id);
  }
  const bool was_pinned = index_.pinned.erase(std::string(knowledge_base_id)) > 0;
  if (!ids.empty() || was_pinned) {
    if (auto saved = save_index(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return ids.size();
}

bool OriginalsCache::contains(std::string_view document_id) const {
  return index_.entries.contains(std::string(document_id));
}

namespace {

Result<std::uint64_t> folder_size_at(int dir_fd) {
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    int err = errno;
    ::close(dir_fd);
    return fail(kc::system_error_text(err));
  }
  std::uint64_t total = 0;
  for (;;) {
    errno = 0;
    dirent* item = ::readdir(d);
    if (item == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return fail(kc::system_error_text(err));
      }
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      int err = errno;
      ::closedir(d);
      return fail(kc::system_error_text(err));
    }
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        int err = errno;
        ::closedir(d);
        return fail(kc::system_error_text(err));
      }
      auto inner = folder_size_at(sub);
      if (!inner) {
        ::closedir(d);
        return inner;
      }
      total += *inner;
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

Result<std::uint64_t> folder_size(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::uint64_t{0};
    return fail(kc::system_error_text(errno));
  }
  return folder_size_at(fd);
}

}  // namespace bv::originals_cache
