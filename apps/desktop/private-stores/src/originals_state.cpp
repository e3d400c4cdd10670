#include <fmt/format.h>

#include <algorithm>

#include "base/sha256.hpp"
#include "private-stores/originals_state.hpp"
#include "slot.hpp"

namespace bv::private_stores {

namespace fs = std::filesystem;
using originals_cache::OriginalsCache;
using originals_cache::OriginalsCacheError;

namespace {

// A workspace named like the kept root would have the kept root as its cache
// folder, mixing both stores, so no originals workspace may take that name.
Result<void> check_originals_ids(std::initializer_list<std::string_view> ids) {
  if (auto ok = check_ids(ids); !ok) return ok;
  if (*ids.begin() == kKeptFolderName) return fail(std::string(kNotAnId));
  return {};
}

}  // namespace

OriginalsState::OriginalsState(std::shared_ptr<keychain::OriginalsKeyStore> keys, fs::path originals_root,
                               const Clock& clock, DiskLister disks)
    : kept(keys, originals_root / kKeptFolderName, originals_root.parent_path() / kCheckpointsFolderName, clock),
      keys_(std::move(keys)),
      originals_root_(std::move(originals_root)),
      clock_(&clock),
      disks_(std::move(disks)) {}

template <class T, class Call>
Result<T> OriginalsState::run(std::string_view workspace, bool folder_check, T empty, Call&& call) {
  return detail::run_on_slot(
      slot_, kOriginalsLockPoisoned, *keys_, originals_root_ / workspace, workspace, folder_check, std::move(empty),
      [this](const fs::path& dir, std::span<const std::uint8_t> key) -> std::expected<OriginalsCache, std::string> {
        // Opening makes the cache's folder: never while the data folder is
        // gone, asked of the disk now (it may have gone since the watch
        // looked, or while the key was awaited).
        if (presence_ && !presence_->check()) return std::unexpected(folder_gone_error());
        auto opened = OriginalsCache::open(dir, key);
        if (!opened) return std::unexpected(opened.error().message());
        return std::move(*opened);
      },
      std::forward<Call>(call));
}

Result<kept_conversations::Bytes> OriginalsState::get(std::string_view workspace, std::string_view document) {
  if (auto ok = check_originals_ids({workspace, document}); !ok) return fail(ok.error());
  return run(workspace, false, kept_conversations::Bytes(),
             [&](OriginalsCache& cache) -> Result<kept_conversations::Bytes> {
               auto found = cache.get(document, now_ms(*clock_));
               if (!found) return fail(found.error().message());
               if (found->status != originals_cache::CopyLookup::Status::Found) return kept_conversations::Bytes();
               return std::move(found->bytes);
             });
}

Result<std::vector<std::string>> OriginalsState::cached(std::string_view workspace,
                                                        const std::vector<std::string>& documents) {
  using List = std::vector<std::string>;
  if (auto ok = check_originals_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, false, List(), [&](OriginalsCache& cache) -> Result<List> {
    List out;
    for (const auto& id : documents)
      if (cache.contains(id)) out.push_back(id);
    return out;
  });
}

Result<bool> OriginalsState::pin(std::string_view workspace, std::string_view knowledge_base, bool pinned) {
  if (auto ok = check_originals_ids({workspace, knowledge_base}); !ok) return fail(ok.error());
  // Nothing to unpin in a workspace that never cached anything.
  if (!pinned && !detail::is_folder(originals_root_ / workspace)) return true;
  return run(workspace, false, false, [&](OriginalsCache& cache) -> Result<bool> {
    if (auto set = cache.set_pinned(knowledge_base, pinned); !set) return fail(set.error().message());
    return true;
  });
}

Result<std::vector<std::string>> OriginalsState::pinned(std::string_view workspace) {
  using List = std::vector<std::string>;
  if (auto ok = check_originals_ids({workspace}); !ok) return fail(ok.error());
  return run(workspace, true, List(), [&](OriginalsCache& cache) -> Result<List> { return cache.pinned(); });
}

Result<std::uint64_t> OriginalsState::forget_base(std::string_view workspace, std::string_view knowledge_base) {
  if (auto ok = check_originals_ids({workspace, knowledge_base}); !ok) return fail(ok.error());
  return run(workspace, true, std::uint64_t{0}, [&](OriginalsCache& cache) -> Result<std::uint64_t> {
    auto removed = cache.forget_base(knowledge_base);
    if (!removed) return fail(removed.error().message());
    return static_cast<std::uint64_t>(*removed);
  });
}

Result<std::uint64_t> OriginalsState::cached_bytes(std::string_view workspace) {
  if (auto ok = check_originals_ids({workspace}); !ok) return fail(ok.error());
  auto size = originals_cache::folder_size(originals_root_ / workspace);
  if (!size) return fail(std::string(kOriginalsReadFailure) + size.error());
  return *size;
}

// ---- the upload ---------------------------------------------------------------

namespace {

std::string missing(std::string_view name) { return fmt::format("missing {}", name); }

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<UploadHeaders> read_upload_headers(const webview_shell::Headers& headers) {
  UploadHeaders out;
  for (auto [name, field] : {std::pair{"x-workspace-id", &out.workspace}, std::pair{"x-document-id", &out.document},
                             std::pair{"x-knowledge-base-id", &out.knowledge_base}}) {
    auto value = detail::header_text(headers, name);
    if (!value) return fail(missing(name));
    *field = std::move(*value);
  }
  out.sha256 = detail::header_text(headers, "x-file-sha256");
  auto bytes = detail::header_text(headers, "x-bytes");
  if (!bytes) return fail(missing("x-bytes"));
  auto size = parse_size(*bytes);
  if (!size) return fail("x-bytes is not a size");
  out.bytes = *size;
  return out;
}

bool upload_matches(const UploadHeaders& headers, std::span<const std::uint8_t> body) {
  if (body.size() != headers.bytes) return false;
  if (!headers.sha256) return true;
  std::string digest = sha256_hex(body);
  const std::string& given = *headers.sha256;
  return given.size() == digest.size() &&
         std::equal(given.begin(), given.end(), digest.begin(), [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

Result<records::OriginalPutResult> OriginalsState::put(const dispatch::RawRequest& request) {
  using records::KeepOutcome;
  using Put = records::OriginalPutResult;
  auto headers = read_upload_headers(request.headers);
  if (!headers) return fail(headers.error());
  std::uint64_t budget = byte_budget(originals_root_.parent_path(), disks_());
  if (auto ok = check_originals_ids({headers->workspace, headers->document, headers->knowledge_base}); !ok)
    return fail(ok.error());
  originals_cache::PutRequest put{headers->document, headers->knowledge_base, headers->sha256,
                                  headers->bytes,    now_ms(*clock_),         budget};
  // The empty result (none) means there is no secret store.
  auto answer = run(headers->workspace, false, std::optional<Put>(),
                    [&](OriginalsCache& cache) -> Result<std::optional<Put>> {
    auto evicted = cache.put(put, request.body);
    if (evicted) return Put{KeepOutcome::Kept, static_cast<std::uint64_t>(evicted->size())};
    switch (evicted.error().kind) {
      case OriginalsCacheError::Kind::TooLarge: return Put{KeepOutcome::TooLarge, 0};
      case OriginalsCacheError::Kind::PinnedFull: return Put{KeepOutcome::Full, 0};
      default: return fail(evicted.error().message());
    }
  });
  if (!answer) return fail(answer.error());
  if (*answer) return **answer;
  // No secret store: checked after the lock is released.
  if (!upload_matches(*headers, request.body)) return fail(std::string(kUploadMismatch));
  return Put{KeepOutcome::NoSecureStore, 0};
}

}  // namespace bv::private_stores
