// Packs a built front-end folder into the program: every file compressed on
// its own with Brotli into one blob that an assembler file pulls in with
// .incbin, and a C++ file with the static maps over it and the script hash
// sources of the security policy.
//
//   pack_front_end <dist dir> <out dir> <base name> <accessor function>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "context/policy.hpp"
#include "context/static_map.hpp"

namespace fs = std::filesystem;
using bv::context::build_static_layout;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "pack_front_end: %s\n", msg.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + p.string());
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string hash_source(std::string_view bytes) {
  const auto d = bv::Sha256().update(bytes).finish();
  return "'sha256-" + bv::base64_encode(std::span<const std::uint8_t>(d.data(), d.size())) + "'";
}

bool tag_boundary(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '>' || c == '/'; }

// Gives every style element the nonce placeholder.
std::string place_style_nonces(const std::string& html, const std::string& path) {
  const std::string low = lower(html);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = low.find("<style"); at != std::string::npos; at = low.find("<style", at + 6)) {
    if (at + 6 >= low.size() || !tag_boundary(low[at + 6])) continue;
    const auto end = low.find('>', at);
    if (end == std::string::npos) die("unterminated style tag in " + path);
    if (low.substr(at, end - at).find("nonce") != std::string::npos) die("style element already has a nonce in " + path);
    out.append(html, from, at + 6 - from);
    out += fmt::format(" nonce=\"{}\"", bv::context::kStyleNoncePlaceholder);
    from = at + 6;
  }
  out.append(html, from, std::string::npos);
  return out;
}

// Hash sources of the non-empty inline scripts, in document order.
std::vector<std::string> inline_script_hashes(const std::string& html, const std::string& path) {
  const std::string low = lower(html);
  std::vector<std::string> out;
  for (std::size_t at = low.find("<script"); at != std::string::npos; at = low.find("<script", at + 7)) {
    if (at + 7 >= low.size() || !tag_boundary(low[at + 7])) continue;
    const auto open_end = low.find('>', at);
    if (open_end == std::string::npos) die("unterminated script tag in " + path);
    const std::string attrs = low.substr(at + 7, open_end - at - 7);
    const auto close = low.find("</script", open_end);
    if (close == std::string::npos) die("script element without an end in " + path);
    const bool loads_file = attrs.find(" src=") != std::string::npos || attrs.find("\nsrc=") != std::string::npos;
    const std::string_view text = std::string_view(html).substr(open_end + 1, close - open_end - 1);
    if (!loads_file && !text.empty()) out.push_back(hash_source(text));
    at = close;
  }
  return out;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

std::string literal(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c >= 0x7f || c == '?') o += fmt::format("\\{:03o}", c);
    else o += static_cast<char>(c);
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: pack_front_end <dist dir> <out dir> <base name> <accessor function>");
  const fs::path dist = argv[1], out_dir = argv[2];
  const std::string name = argv[3], accessor = argv[4];
  if (!fs::is_directory(dist)) die("no front-end folder at " + dist.string());
  fs::create_directories(out_dir);

  struct File {
    std::string key, bytes;
  };
  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    files.push_back({"/" + fs::relative(e.path(), dist).generic_string(), read_all(e.path())});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::string> global;
  std::map<std::string, std::vector<std::string>> pages;
  for (auto& f : files) {
    for (auto ph : {bv::context::kScriptNoncePlaceholder, bv::context::kStyleNoncePlaceholder})
      if (f.bytes.find(ph) != std::string::npos) die("nonce placeholder occurs in " + f.key);
    if (f.key.ends_with(".js")) global.push_back(hash_source(f.bytes));
    if (f.key.ends_with(".html")) {
      f.bytes = place_style_nonces(f.bytes, f.key);
      pages[f.key] = inline_script_hashes(f.bytes, f.key);
    }
  }

  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto layout = build_static_layout(keys);
  if (!layout) die(layout.error());
  std::vector<std::string_view> page_keys;
  for (const auto& [k, v] : pages) page_keys.push_back(k);
  auto page_layout = build_static_layout(page_keys);
  if (!page_layout) die(page_layout.error());

  // Brotli's best quality takes most of the build's front-end step: the files
  // are compressed on every core, each on its own, so the blob is the same.
  std::vector<std::string> packed(files.size());
  {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < files.size(); i = next++) packed[i] = compress(files[i].bytes);
    };
    std::vector<std::jthread> workers(std::max(1u, std::thread::hardware_concurrency()) - 1);
    for (auto& w : workers) w = std::jthread(work);
    work();
  }
  std::string blob;
  std::vector<std::pair<std::size_t, std::size_t>> spans(files.size());
  std::size_t raw_total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    spans[i] = {blob.size(), packed[i].size()};
    blob += packed[i];
    raw_total += files[i].bytes.size();
  }
  const std::string sym = "bv_front_end_" + name;
  const fs::path blob_path = fs::absolute(out_dir / (name + ".bin"));
  write_all(blob_path, blob);
  write_all(out_dir / (name + ".S"),
            fmt::format("  .section .rodata.{0},\"a\",@progbits\n  .balign 16\n  .globl {0}\n  .type {0}, @object\n"
                        "{0}:\n  .incbin \"{1}\"\n  .byte 0\n  .size {0}, . - {0}\n"
                        "  .section .note.GNU-stack,\"\",@progbits\n",
                        sym, blob_path.string()));

  std::string cpp;
  cpp += "// Generated by pack_front_end; do not edit.\n#include \"context/front_end.hpp\"\n\n";
  cpp += fmt::format("extern \"C\" const std::uint8_t {}[];\n\nnamespace {{\nusing namespace bv::context;\n\n", sym);
  auto disps = [&](const char* var, const bv::context::StaticLayout& l) {
    if (l.displacements.empty()) return;
    cpp += fmt::format("constexpr Displacement {}[] = {{\n", var);
    for (const auto& d : l.displacements) cpp += fmt::format("    {{{}, {}}},\n", d.d1, d.d2);
    cpp += "};\n";
  };
  disps("kFileDisplacements", *layout);
  if (!files.empty()) {
    cpp += "const StaticEntry<StoredBytes> kFiles[] = {\n";
    for (std::size_t slot : layout->slot_to_key)
      cpp += fmt::format("    {{{}, StoredBytes({} + {}, {})}},\n", literal(files[slot].key), sym, spans[slot].first,
                         spans[slot].second);
    cpp += "};\n";
  }
  if (!global.empty()) {
    cpp += "constexpr HashSource kGlobal[] = {\n";
    for (const auto& g : global) cpp += fmt::format("    {{HashKind::Script, {}}},\n", literal(g));
    cpp += "};\n";
  }
  std::size_t page_no = 0;
  std::map<std::string, std::string> page_var;
  for (const auto& [k, list] : pages) {
    if (list.empty()) continue;
    page_var[k] = fmt::format("kPage{}", page_no++);
    cpp += fmt::format("constexpr HashSource {}[] = {{\n", page_var[k]);
    for (const auto& h : list) cpp += fmt::format("    {{HashKind::Script, {}}},\n", literal(h));
    cpp += "};\n";
  }
  disps("kPageDisplacements", *page_layout);
  if (!page_keys.empty()) {
    cpp += "constexpr StaticEntry<std::span<const HashSource>> kPages[] = {\n";
    for (std::size_t slot : page_layout->slot_to_key) {
      const std::string key(page_keys[slot]);
      const auto v = page_var.find(key);
      cpp += fmt::format("    {{{}, {}}},\n", literal(key),
                         v == page_var.end() ? "std::span<const HashSource>{}" : v->second);
    }
    cpp += "};\n";
  }
  cpp += "\n}  // namespace\n\nnamespace bv::context {\n\n";
  cpp += fmt::format("const FrontEndTables& {}() {{\n  static const FrontEndTables tables{{\n", accessor);
  cpp += fmt::format("      {{0x{:x}ULL, {}, {}}},\n", layout->seed, files.empty() ? "{}" : "kFileDisplacements",
                     files.empty() ? "{}" : "kFiles");
  cpp += fmt::format("      {},\n", global.empty() ? "{}" : "kGlobal");
  cpp += fmt::format("      {{0x{:x}ULL, {}, {}}}}};\n  return tables;\n}}\n\n}}  // namespace bv::context\n",
                     page_layout->seed, page_keys.empty() ? "{}" : "kPageDisplacements",
                     page_keys.empty() ? "{}" : "kPages");
  write_all(out_dir / (name + ".cpp"), cpp);
  std::printf("pack_front_end: %zu files, %zu bytes packed from %zu, %zu script sources, %zu pages\n", files.size(),
              blob.size(), raw_total, global.size(), pages.size());
  return 0;
}
