#pragma once
// The embedded front end: every file of the built web application, each a
// standalone Brotli stream in the program's read-only data, found through a
// static map by its path ("/index.html", "/assets/index-AbC123xy.js"), and
// the security-policy hash sources of its scripts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "context/config.hpp"
#include "context/static_map.hpp"

namespace bv::context {

enum class HashKind { Script, Style };

// "'sha256-" + base64 of the digest + "'".
struct HashSource {
  HashKind kind = HashKind::Script;
  std::string_view source;
};

using StoredBytes = std::span<const std::uint8_t>;

// References to the tables the build generated; the record owns nothing.
struct FrontEndTables {
  StaticHashMap<StoredBytes> files;
  std::span<const HashSource> global_hash_sources;
  StaticHashMap<std::span<const HashSource>> page_hash_sources;
};

// What the shell needs of the front end's files.
class FrontEndSource {
 public:
  virtual ~FrontEndSource() = default;
  virtual void prepare() const = 0;
  // The file's decompressed bytes, or nothing when the path is not in the
  // table or its stored stream does not decode.
  virtual std::optional<std::string> read_file(std::string_view key) const = 0;
  // (path, stored bytes) in slot order.
  virtual std::span<const StaticEntry<StoredBytes>> entries() const = 0;
  // Every global source, then the page's own list (if it has one).
  virtual std::vector<HashSource> hash_sources_for_page(std::string_view key) const = 0;
};

class EmbeddedFrontEnd final : public FrontEndSource {
 public:
  explicit EmbeddedFrontEnd(FrontEndTables tables) : tables_(tables) {}
  void prepare() const override {}
  std::optional<std::string> read_file(std::string_view key) const override;
  std::span<const StaticEntry<StoredBytes>> entries() const override { return tables_.files.entries; }
  std::vector<HashSource> hash_sources_for_page(std::string_view key) const override;
  const FrontEndTables& tables() const { return tables_; }

 private:
  FrontEndTables tables_;
};

// One complete Brotli stream, decoded in 4096-byte steps; nothing when the
// stream is damaged or ends early.
std::optional<std::string> brotli_decode(StoredBytes stored);

// The content type by leading bytes, else by the path's extension.
std::string content_type_of(std::string_view body, std::string_view path);

// Percent-decoding; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Invalid UTF-8 sequences become U+FFFD.
using bv::utf8_lossy;

// 8 bytes from the operating system's random source, or nothing.
using RandomSource = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> os_random_u64();

struct ResolvedFile {
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // Content-Security-Policy, pages only
  std::string key;                    // the table key that was served
};

struct FrontEndResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in send order
  std::string body;
};

inline constexpr std::string_view kAssetNotFound = "asset not found: ";

// Answers requests to the program's own origin from the file table, with
// the fallbacks that make every unknown address end at the start page.
class FrontEndServer {
 public:
  FrontEndServer(std::shared_ptr<const FrontEndSource> source, SecuritySettings security, std::string origin,
                 RandomSource random = os_random_u64);

  // A path as it follows the origin ("/help/", "/live").
  bv::Result<ResolvedFile> resolve_front_end_file(std::string_view path) const;
  // A whole address ("app://localhost/faq?x=1").
  FrontEndResponse serve_front_end(std::string_view address) const;
  const std::string& origin() const { return origin_; }

 private:
  std::shared_ptr<const FrontEndSource> source_;
  SecuritySettings security_;
  std::string origin_;
  RandomSource random_;
};

}  // namespace bv::context
