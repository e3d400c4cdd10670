#include "context/front_end.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "context/policy.hpp"

namespace bv::context {

namespace {

// The decoder's ring buffer grows up to the declared window (4 MiB);
// mapping and faulting in a fresh one on every request costs more than the
// decoding. Each thread keeps its last one for the next request.
struct RingScratch {
  void* block = nullptr;
  std::size_t size = 0;
  bool in_use = false;
  ~RingScratch() { std::free(block); }
};
thread_local RingScratch t_ring;
constexpr std::size_t kReuseFrom = 128u << 10;  // where allocations start to be fresh mappings

void* decoder_alloc(void*, std::size_t n) {
  if (n >= kReuseFrom && !t_ring.in_use) {
    if (t_ring.size < n) {
      std::free(t_ring.block);
      t_ring.block = std::malloc(n);
      t_ring.size = t_ring.block ? n : 0;
    }
    if (t_ring.block) {
      t_ring.in_use = true;
      return t_ring.block;
    }
  }
  return std::malloc(n);
}

void decoder_free(void*, void* p) {
  if (p && p == t_ring.block) {
    t_ring.in_use = false;
    return;
  }
  std::free(p);
}

}  // namespace

std::optional<std::string> brotli_decode(StoredBytes stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(decoder_alloc, decoder_free, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, 4096> chunk{};
  std::size_t pos = 0;
  std::optional<std::string> result;
  for (;;) {
    const std::size_t step = std::min<std::size_t>(4096, stored.size() - pos);
    std::size_t avail_in = step;
    const std::uint8_t* next_in = stored.data() + pos;
    BrotliDecoderResult r;
    do {
      std::size_t avail_out = chunk.size();
      std::uint8_t* next_out = chunk.data();
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    pos += step - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      result = std::move(out);
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) break;
    // Needs more input: a stream that ends before its last block is damaged.
    if (pos >= stored.size()) break;
  }
  BrotliDecoderDestroyInstance(st);
  return result;
}

std::optional<std::string> EmbeddedFrontEnd::read_file(std::string_view key) const {
  const auto* e = tables_.files.find(key);
  if (!e) return std::nullopt;
  return brotli_decode(e->value);
}

std::vector<HashSource> EmbeddedFrontEnd::hash_sources_for_page(std::string_view key) const {
  std::vector<HashSource> out(tables_.global_hash_sources.begin(), tables_.global_hash_sources.end());
  if (const auto* e = tables_.page_hash_sources.find(key)) out.insert(out.end(), e->value.begin(), e->value.end());
  return out;
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<std::string_view> sniff(std::string_view b) {
  constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                            "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                            "<B", "<BODY", "<BR", "<P", "<!--"};
  auto has = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 12 && has("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 12 && has("RIFF") && b.substr(8, 4) == "WAVE") return "audio/x-wav";
  if (has(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (has("\x1f\x8b")) return "application/gzip";
  if (has(std::string_view("\x00" "asm", 4))) return "application/wasm";
  if (has("\xff\xd8\xff")) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("%PDF-")) return "application/pdf";
  if (has("#!")) return "text/x-shellscript";
  std::string_view t = b;
  while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
  for (auto tag : kHtmlTags) {
    if (starts_with_nocase(t, tag) && t.size() > tag.size() && (t[tag.size()] == '>' || t[tag.size()] == ' '))
      return "text/html";
  }
  std::string_view x = b;
  while (!x.empty() && is_ws(x.front())) x.remove_prefix(1);
  if (x.starts_with("\xef\xbb\xbf")) x.remove_prefix(3);
  while (!x.empty() && is_ws(x.front())) x.remove_prefix(1);
  if (starts_with_nocase(x, "<?xml")) return "text/xml";
  return std::nullopt;
}

}  // namespace

std::string content_type_of(std::string_view body, std::string_view path) {
  if (!path.ends_with(".svg")) {
    if (auto t = sniff(body); t && *t != "text/plain") return std::string(*t);
  }
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"},
      {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"},
  };
  for (const auto& r : kTypes)
    if (r.ext == ext) return std::string(r.type);
  return "text/html";
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::uint64_t> os_random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t r = getrandom(p + got, sizeof v - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(r);
  }
  return v;
}

FrontEndServer::FrontEndServer(std::shared_ptr<const FrontEndSource> source, SecuritySettings security,
                               std::string origin, RandomSource random)
    : source_(std::move(source)), security_(std::move(security)), origin_(std::move(origin)),
      random_(std::move(random)) {}

bv::Result<ResolvedFile> FrontEndServer::resolve_front_end_file(std::string_view raw) const {
  std::string_view path = raw;
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string normalised = utf8_lossy(percent_decode(path));
  if (normalised.empty()) normalised = "index.html";
  else if (normalised.front() == '/') normalised.erase(0, 1);
  const std::string key = normalised.starts_with('/') ? normalised : "/" + normalised;

  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& cand : candidates) {
    auto bytes = source_->read_file(cand);
    if (!bytes) continue;
    ResolvedFile out;
    out.key = cand;
    if (cand.ends_with(".html")) {
      const auto sources = source_->hash_sources_for_page(cand);
      auto page = apply_page_policy(security_, sources, utf8_lossy(*bytes), random_);
      if (!page) return bv::fail(page.error());
      out.body = std::move(page->body);
      out.policy = std::move(page->header);
    } else {
      out.body = std::move(*bytes);
    }
    out.content_type = content_type_of(out.body, normalised);
    return out;
  }
  return bv::fail(std::string(kAssetNotFound) + normalised);
}

FrontEndResponse FrontEndServer::serve_front_end(std::string_view address) const {
  const auto cut = address.find_first_of("?#");
  if (cut != std::string_view::npos) address = address.substr(0, cut);
  std::string_view path;
  if (address.starts_with(origin_)) path = address.substr(origin_.size());
  FrontEndResponse resp;
  resp.headers.emplace_back("Access-Control-Allow-Origin", origin_);
  auto file = resolve_front_end_file(path);
  if (!file) {
    resp.status = 500;
    resp.headers.emplace_back("Content-Type", "text/plain");
    resp.body = file.error();
    return resp;
  }
  resp.headers.emplace_back("Content-Type", file->content_type);
  if (file->policy) resp.headers.emplace_back("Content-Security-Policy", *file->policy);
  resp.body = std::move(file->body);
  return resp;
}

}  // namespace bv::context
