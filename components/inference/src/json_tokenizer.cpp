#include "inference/json_tokenizer.hpp"

// ICU owns the name UChar; Oniguruma keeps to OnigUChar.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <queue>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"

namespace bv::inference {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// --- text helpers --------------------------------------------------------------

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// Invalid UTF-8 becomes U+FFFD, so every later step sees whole characters.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Byte length of the (valid) UTF-8 character that starts at s[i].
std::size_t char_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

UChar32 code_point_at(std::string_view s, std::size_t i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
  return c;
}

bool is_white(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// --- JSON access -----------------------------------------------------------------

// Depth of the deepest array or object, counted without parsing, so a
// hostile file never reaches the parser's recursion.
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> string_member(const json& obj, const char* key, const char* where) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return fail(fmt::format("tokenizer.json: {} has no text '{}'", where, key));
  return v->get<std::string>();
}

std::string string_or(const json& obj, const char* key, std::string fallback) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

bool bool_or(const json& obj, const char* key, bool fallback) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

Result<std::uint32_t> as_id(const json& v, const char* where) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("tokenizer.json: {} is not a token id", where));
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<std::size_t> size_member(const json& obj, const char* key, std::size_t fallback, const char* where) {
  const json* v = member(obj, key);
  if (v == nullptr) return fallback;
  if (!v->is_number_unsigned()) return fail(fmt::format("tokenizer.json: {} '{}' is not a count", where, key));
  return static_cast<std::size_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
}

Result<std::string> type_of(const json& obj, const char* what) {
  if (!obj.is_object()) return fail(fmt::format("tokenizer.json: the {} is not an object", what));
  const json* t = member(obj, "type");
  if (t == nullptr || !t->is_string()) return fail(fmt::format("tokenizer.json: the {} has no type", what));
  return t->get<std::string>();
}

std::string unsupported(const char* what, const std::string& type) {
  return fmt::format("tokenizer.json: {} type '{}' is not supported", what, type);
}

// --- regular expressions ---------------------------------------------------------

// Oniguruma is opened privately (RTLD_LOCAL) rather than linked: the library
// also exports regcomp and regexec under their POSIX names, which would
// otherwise take the place of the C library's for the whole process.
struct Onig {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_new) make = nullptr;
  decltype(&onig_free) free_regex = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* ruby = nullptr;
  std::string error;
};

constexpr const char* kOnigLibrary = "libonig.so.5";

template <typename T>
bool bind_symbol(void* handle, const char* name, T& out) {
  void* p = ::dlsym(handle, name);
  out = reinterpret_cast<T>(p);
  return p != nullptr;
}

const Onig& onig() {
  static const Onig api = [] {
    Onig o;
    void* handle = ::dlopen(kOnigLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      o.error = fmt::format("the regular expression library {} did not load: {}", kOnigLibrary, e ? e : "unknown error");
      return o;
    }
    bool ok = bind_symbol(handle, "onig_initialize", o.initialize) && bind_symbol(handle, "onig_new", o.make) &&
              bind_symbol(handle, "onig_free", o.free_regex) && bind_symbol(handle, "onig_region_new", o.region_new) &&
              bind_symbol(handle, "onig_region_free", o.region_free) && bind_symbol(handle, "onig_search", o.search) &&
              bind_symbol(handle, "onig_error_code_to_str", o.error_text) &&
              bind_symbol(handle, "OnigEncodingUTF8", o.utf8) && bind_symbol(handle, "OnigSyntaxRuby", o.ruby);
    if (!ok) {
      o.error = fmt::format("the regular expression library {} lacks an entry point", kOnigLibrary);
      o.search = nullptr;
      return o;
    }
    OnigEncoding encodings[] = {o.utf8};
    o.initialize(encodings, 1);
    return o;
  }();
  return api;
}

class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern) {
    const Onig& api = onig();
    if (api.search == nullptr) return fail(api.error);
    regex_t* reg = nullptr;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int r = api.make(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, api.utf8, api.ruby, &info);
    if (r != ONIG_NORMAL) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      api.error_text(message, r, &info);
      return fail(fmt::format("tokenizer.json: pattern '{}' does not compile: {}", pattern,
                              reinterpret_cast<const char*>(message)));
    }
    return std::shared_ptr<const Regex>(new Regex(reg));
  }
  ~Regex() { onig().free_regex(reg_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every non-empty match, left to right, as [begin, end) byte ranges.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view s) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const Onig& api = onig();
    OnigRegion* region = api.region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
    const OnigUChar* end = str + s.size();
    std::size_t at = 0;
    while (at <= s.size()) {
      const int r = api.search(reg_, str, end, str + at, end, region, ONIG_OPTION_NONE);
      if (r < 0) break;  // no match, or the engine's retry limit
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      if (e > b) {
        out.emplace_back(b, e);
        at = e;
      } else {
        if (b >= s.size()) break;
        at = b + char_len(s, b);
      }
    }
    api.region_free(region, 1);
    return out;
  }

 private:
  explicit Regex(regex_t* reg) : reg_(reg) {}
  regex_t* reg_;
};

// --- normalisers -----------------------------------------------------------------

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual std::string apply(std::string s) const = 0;
};

// The sentencepiece character map: a double-array trie over UTF-8 bytes whose
// leaves point into a blob of replacement texts. At each position the longest
// key that starts there is replaced; otherwise one character is kept.
class PrecompiledNormalizer final : public Normalizer {
 public:
  static Result<std::unique_ptr<Normalizer>> parse(const json& config) {
    auto b64 = string_member(config, "precompiled_charsmap", "the Precompiled normalizer");
    if (!b64) return fail(b64.error());
    auto bytes = base64_decode(*b64);
    if (!bytes) return fail("tokenizer.json: the Precompiled character map is not base64");
    auto n = std::make_unique<PrecompiledNormalizer>();
    if (bytes->empty()) return std::unique_ptr<Normalizer>(std::move(n));
    if (bytes->size() < 4) return fail("tokenizer.json: the Precompiled character map is cut short");
    const std::uint32_t trie_bytes = (*bytes)[0] | ((*bytes)[1] << 8) | ((*bytes)[2] << 16) |
                                     (static_cast<std::uint32_t>((*bytes)[3]) << 24);
    if (trie_bytes % 4 != 0 || trie_bytes > bytes->size() - 4) {
      return fail("tokenizer.json: the Precompiled character map is cut short");
    }
    n->units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < n->units_.size(); ++i) {
      const std::uint8_t* u = bytes->data() + 4 + i * 4;
      n->units_[i] = u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
    }
    n->blob_.assign(reinterpret_cast<const char*>(bytes->data()) + 4 + trie_bytes, bytes->size() - 4 - trie_bytes);
    return std::unique_ptr<Normalizer>(std::move(n));
  }

  std::string apply(std::string s) const override {
    if (units_.empty()) return s;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t length = 0;
      std::uint32_t value = 0;
      longest_prefix(std::string_view(s).substr(i), length, value);
      if (length > 0 && value < blob_.size()) {
        const std::size_t stop = blob_.find('\0', value);
        out.append(blob_, value, (stop == std::string::npos ? blob_.size() : stop) - value);
        i += length;
      } else {
        const std::size_t n = char_len(s, i);
        out.append(s, i, n);
        i += n;
      }
    }
    return out;
  }

 private:
  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) != 0; }
  static std::uint32_t value_of(std::uint32_t u) { return u & ((1u << 31) - 1); }
  static std::uint32_t label_of(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  static std::uint32_t offset_of(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  void longest_prefix(std::string_view key, std::size_t& length, std::uint32_t& value) const {
    std::size_t pos = 0;
    pos ^= offset_of(units_[0]);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      pos ^= c;
      if (pos >= units_.size()) return;
      const std::uint32_t unit = units_[pos];
      if (label_of(unit) != c) return;
      pos ^= offset_of(unit);
      if (pos >= units_.size()) return;
      if (has_leaf(unit)) {
        length = i + 1;
        value = value_of(units_[pos]);
      }
    }
  }

  std::vector<std::uint32_t> units_;
  std::string blob_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  static Result<std::unique_ptr<Normalizer>> parse(const json& config) {
    auto n = std::make_unique<ReplaceNormalizer>();
    const json* pattern = member(config, "pattern");
    auto content = string_member(config, "content", "the Replace normalizer");
    if (!content) return fail(content.error());
    n->content_ = *content;
    if (pattern != nullptr && member(*pattern, "String") != nullptr && (*pattern)["String"].is_string()) {
      n->literal_ = (*pattern)["String"].get<std::string>();
      if (n->literal_.empty()) return fail("tokenizer.json: the Replace normalizer has an empty pattern");
    } else if (pattern != nullptr && member(*pattern, "Regex") != nullptr && (*pattern)["Regex"].is_string()) {
      auto re = Regex::compile((*pattern)["Regex"].get<std::string>());
      if (!re) return fail(re.error());
      n->regex_ = std::move(*re);
    } else {
      return fail("tokenizer.json: the Replace normalizer has no String or Regex pattern");
    }
    return std::unique_ptr<Normalizer>(std::move(n));
  }

  std::string apply(std::string s) const override {
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    if (regex_) {
      for (auto [b, e] : regex_->find_all(s)) {
        out.append(s, last, b - last);
        out += content_;
        last = e;
      }
    } else {
      for (std::size_t at = s.find(literal_); at != std::string::npos; at = s.find(literal_, last)) {
        out.append(s, last, at - last);
        out += content_;
        last = at + literal_.size();
      }
    }
    out.append(s, last, std::string::npos);
    return out;
  }

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
  std::string content_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  std::vector<std::unique_ptr<Normalizer>> steps;
  std::string apply(std::string s) const override {
    for (const auto& n : steps) s = n->apply(std::move(s));
    return s;
  }
};

// A Sequence component: each item of its list parsed by the same parser.
template <typename Component, typename Steps>
Result<std::unique_ptr<Component>> parse_sequence(const json& config, const char* list_key, const char* what,
                                             Result<std::unique_ptr<Component>> (*parse_one)(const json&)) {
  const json* list = member(config, list_key);
  if (list == nullptr || !list->is_array()) return fail(fmt::format("tokenizer.json: the Sequence {} has no list", what));
  auto seq = std::make_unique<Steps>();
  for (const json& item : *list) {
    auto one = parse_one(item);
    if (!one) return fail(one.error());
    seq->steps.push_back(std::move(*one));
  }
  return std::unique_ptr<Component>(std::move(seq));
}

Result<std::unique_ptr<Normalizer>> parse_normalizer(const json& config) {
  auto type = type_of(config, "normalizer");
  if (!type) return fail(type.error());
  if (*type == "Precompiled") return PrecompiledNormalizer::parse(config);
  if (*type == "Replace") return ReplaceNormalizer::parse(config);
  if (*type == "Sequence") {
    return parse_sequence<Normalizer, SequenceNormalizer>(config, "normalizers", "normalizer", parse_normalizer);
  }
  return fail(unsupported("normalizer", *type));
}

// --- pre-tokenisers --------------------------------------------------------------

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  // Splits every piece further; first is set for the text's first section.
  virtual void apply(std::vector<std::string>& pieces, bool first) const = 0;
};

// The byte-to-character table of byte-level models: printable bytes stand
// for themselves, the others for characters from U+0100 on.
const std::array<std::string, 256>& byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      append_utf8(t[b], printable ? b : next++);
    }
    return t;
  }();
  return table;
}

constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  static Result<std::unique_ptr<PreTokenizer>> parse(const json& config) {
    auto p = std::make_unique<ByteLevelPreTokenizer>();
    p->add_prefix_space_ = bool_or(config, "add_prefix_space", true);
    if (bool_or(config, "use_regex", true)) {
      auto re = Regex::compile(kByteLevelPattern);
      if (!re) return fail(re.error());
      p->regex_ = std::move(*re);
    }
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }

  void apply(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    const auto& table = byte_chars();
    auto emit = [&](std::string_view part) {
      std::string mapped;
      mapped.reserve(part.size() * 2);
      for (char ch : part) mapped += table[static_cast<unsigned char>(ch)];
      out.push_back(std::move(mapped));
    };
    for (std::string& piece : pieces) {
      if (add_prefix_space_ && !piece.empty() && piece.front() != ' ') piece.insert(piece.begin(), ' ');
      if (!regex_) {
        emit(piece);
        continue;
      }
      std::size_t last = 0;
      for (auto [b, e] : regex_->find_all(piece)) {
        if (b > last) emit(std::string_view(piece).substr(last, b - last));
        emit(std::string_view(piece).substr(b, e - b));
        last = e;
      }
      if (last < piece.size()) emit(std::string_view(piece).substr(last));
    }
    pieces = std::move(out);
  }

 private:
  bool add_prefix_space_ = true;
  std::shared_ptr<const Regex> regex_;
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void apply(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
      std::size_t start = std::string::npos;
      for (std::size_t i = 0; i < piece.size();) {
        const std::size_t n = char_len(piece, i);
        if (is_white(code_point_at(piece, i))) {
          if (start != std::string::npos) out.push_back(piece.substr(start, i - start));
          start = std::string::npos;
        } else if (start == std::string::npos) {
          start = i;
        }
        i += n;
      }
      if (start != std::string::npos) out.push_back(piece.substr(start));
    }
    pieces = std::move(out);
  }
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };

  static Result<std::unique_ptr<PreTokenizer>> parse(const json& config) {
    auto p = std::make_unique<MetaspacePreTokenizer>();
    p->replacement_ = string_or(config, "replacement", "\xE2\x96\x81");
    if (p->replacement_.empty() || !valid_utf8(p->replacement_)) {
      return fail("tokenizer.json: the Metaspace replacement is not one character");
    }
    p->split_ = bool_or(config, "split", true);
    const std::string scheme = string_or(config, "prepend_scheme", "");
    if (scheme == "always") {
      p->prepend_ = Prepend::Always;
    } else if (scheme == "first") {
      p->prepend_ = Prepend::First;
    } else if (scheme == "never") {
      p->prepend_ = Prepend::Never;
    } else if (scheme.empty()) {
      p->prepend_ = bool_or(config, "add_prefix_space", true) ? Prepend::Always : Prepend::Never;
    } else {
      return fail(fmt::format("tokenizer.json: the Metaspace prepend scheme '{}' is not supported", scheme));
    }
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }

  void apply(std::vector<std::string>& pieces, bool first) const override {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::string s;
      s.reserve(pieces[k].size() + replacement_.size());
      for (char ch : pieces[k]) {
        if (ch == ' ') {
          s += replacement_;
        } else {
          s.push_back(ch);
        }
      }
      const bool prepend = prepend_ == Prepend::Always || (prepend_ == Prepend::First && first && k == 0);
      if (prepend && s.compare(0, replacement_.size(), replacement_) != 0) s.insert(0, replacement_);
      if (!split_) {
        out.push_back(std::move(s));
        continue;
      }
      // Each replacement character starts a new piece.
      std::size_t start = 0;
      for (std::size_t at = s.find(replacement_, 1); at != std::string::npos; at = s.find(replacement_, at + 1)) {
        if (at > start) out.push_back(s.substr(start, at - start));
        start = at;
      }
      if (start < s.size()) out.push_back(s.substr(start));
    }
    pieces = std::move(out);
  }

 private:
  std::string replacement_;
  bool split_ = true;
  Prepend prepend_ = Prepend::Always;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  std::vector<std::unique_ptr<PreTokenizer>> steps;
  void apply(std::vector<std::string>& pieces, bool first) const override {
    for (const auto& p : steps) p->apply(pieces, first);
  }
};

Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const json& config) {
  auto type = type_of(config, "pre_tokenizer");
  if (!type) return fail(type.error());
  if (*type == "ByteLevel") return ByteLevelPreTokenizer::parse(config);
  if (*type == "Metaspace") return MetaspacePreTokenizer::parse(config);
  if (*type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(std::make_unique<WhitespaceSplitPreTokenizer>());
  if (*type == "Sequence") {
    return parse_sequence<PreTokenizer, SequencePreTokenizer>(config, "pretokenizers", "pre_tokenizer",
                                                              parse_pre_tokenizer);
  }
  return fail(unsupported("pre_tokenizer", *type));
}

// --- models ----------------------------------------------------------------------

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>>;

std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

struct Model {
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenised piece.
  virtual Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;

 protected:
  // Byte fallback: the "<0xXX>" tokens of the bytes, when every one is known.
  bool append_byte_tokens(std::string_view bytes, std::vector<std::uint32_t>& out) const {
    std::vector<std::uint32_t> ids;
    for (char c : bytes) {
      auto id = token_to_id(byte_token(static_cast<unsigned char>(c)));
      if (!id) return false;
      ids.push_back(*id);
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
  }
};

class BpeModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<BpeModel>();
    const json* vocab = member(config, "vocab");
    if (vocab == nullptr || !vocab->is_object()) return fail("tokenizer.json: the BPE model has no vocabulary");
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
      auto id = as_id(it.value(), "a BPE vocabulary entry");
      if (!id) return fail(id.error());
      m->vocab_.emplace(it.key(), *id);
    }
    if (const json* unk = member(config, "unk_token")) {
      if (!unk->is_string()) return fail("tokenizer.json: the BPE unknown token is not a text");
      auto id = m->token_to_id(unk->get<std::string>());
      if (!id) return fail(fmt::format("tokenizer.json: the BPE unknown token '{}' is not in the vocabulary",
                                       unk->get<std::string>()));
      m->unk_ = *id;
    }
    m->prefix_ = string_or(config, "continuing_subword_prefix", "");
    m->suffix_ = string_or(config, "end_of_word_suffix", "");
    m->fuse_unk_ = bool_or(config, "fuse_unk", false);
    m->byte_fallback_ = bool_or(config, "byte_fallback", false);
    m->ignore_merges_ = bool_or(config, "ignore_merges", false);
    const json* merges = member(config, "merges");
    if (merges != nullptr && !merges->is_array()) return fail("tokenizer.json: the BPE merges are not a list");
    if (merges == nullptr) return std::unique_ptr<Model>(std::move(m));
    std::uint32_t rank = 0;
    for (const json& merge : *merges) {
      std::string a, b;
      if (merge.is_string()) {
        const std::string s = merge.get<std::string>();
        const std::size_t space = s.find(' ');
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
          return fail(fmt::format("tokenizer.json: BPE merge {} is not two tokens", rank));
        }
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        a = merge[0].get<std::string>();
        b = merge[1].get<std::string>();
      } else {
        return fail(fmt::format("tokenizer.json: BPE merge {} is not two tokens", rank));
      }
      const std::string joined = a + (b.compare(0, m->prefix_.size(), m->prefix_) == 0 && !m->prefix_.empty()
                                          ? b.substr(m->prefix_.size())
                                          : b);
      auto ia = m->token_to_id(a), ib = m->token_to_id(b), ij = m->token_to_id(joined);
      if (!ia || !ib || !ij) {
        const std::string& missing = !ia ? a : !ib ? b : joined;
        return fail(fmt::format("tokenizer.json: BPE merge {} names the unknown token '{}'", rank, missing));
      }
      m->merges_.try_emplace(key(*ia, *ib), Merge{rank, *ij});
      ++rank;
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return {};
    if (ignore_merges_) {
      if (auto id = token_to_id(word)) {
        out.push_back(*id);
        return {};
      }
    }
    // The word's characters as symbols; unknown ones become the unknown token or vanish.
    std::vector<Symbol> symbols;
    bool pending_unk = false;
    auto flush_unk = [&] {
      if (pending_unk) symbols.push_back({*unk_});
      pending_unk = false;
    };
    std::string scratch;
    for (std::size_t i = 0; i < word.size();) {
      const std::size_t n = char_len(word, i);
      scratch.clear();
      if (i > 0) scratch += prefix_;
      scratch.append(word.substr(i, n));
      if (i + n == word.size()) scratch += suffix_;
      if (auto id = token_to_id(scratch)) {
        flush_unk();
        symbols.push_back({*id});
      } else if (std::vector<std::uint32_t> bytes; byte_fallback_ && append_byte_tokens(word.substr(i, n), bytes)) {
        flush_unk();
        for (std::uint32_t b : bytes) symbols.push_back({b});
      } else if (unk_) {
        if (!fuse_unk_) {
          symbols.push_back({*unk_});
        } else {
          pending_unk = true;
        }
      }
      i += n;
    }
    flush_unk();
    merge(symbols);
    for (const Symbol& s : symbols) {
      if (s.alive) out.push_back(s.id);
    }
    return {};
  }

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  struct Symbol {
    std::uint32_t id;
    std::ptrdiff_t prev = -1;
    std::ptrdiff_t next = -1;
    bool alive = true;
  };
  struct Candidate {
    std::uint32_t rank;
    std::size_t pos;
    std::uint32_t id;
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const {
    auto it = merges_.find(key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Merges the best-ranked adjacent pair first, leftmost on ties, with a heap
  // of candidates checked again when popped: n log n on any word length.
  void merge(std::vector<Symbol>& s) const {
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i].prev = static_cast<std::ptrdiff_t>(i) - 1;
      s[i].next = i + 1 < s.size() ? static_cast<std::ptrdiff_t>(i + 1) : -1;
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    auto consider = [&](std::ptrdiff_t left) {
      if (left < 0 || s[left].next < 0) return;
      if (const Merge* m = find_merge(s[left].id, s[s[left].next].id)) {
        heap.push({m->rank, static_cast<std::size_t>(left), m->id});
      }
    };
    for (std::size_t i = 0; i + 1 < s.size(); ++i) consider(static_cast<std::ptrdiff_t>(i));
    while (!heap.empty()) {
      const Candidate c = heap.top();
      heap.pop();
      Symbol& left = s[c.pos];
      if (!left.alive || left.next < 0) continue;
      Symbol& right = s[left.next];
      const Merge* m = find_merge(left.id, right.id);
      if (m == nullptr || m->id != c.id || m->rank != c.rank) continue;
      left.id = c.id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) s[right.next].prev = static_cast<std::ptrdiff_t>(c.pos);
      consider(left.prev);
      consider(static_cast<std::ptrdiff_t>(c.pos));
    }
  }

  Vocab vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::uint32_t> unk_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
};

class UnigramModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<UnigramModel>();
    const json* vocab = member(config, "vocab");
    if (vocab == nullptr || !vocab->is_array() || vocab->empty()) {
      return fail("tokenizer.json: the Unigram model has no vocabulary");
    }
    double min_score = std::numeric_limits<double>::infinity();
    for (std::size_t id = 0; id < vocab->size(); ++id) {
      const json& entry = (*vocab)[id];
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        return fail(fmt::format("tokenizer.json: Unigram vocabulary entry {} is not a piece and a score", id));
      }
      const std::string piece = entry[0].get<std::string>();
      const double score = entry[1].get<double>();
      if (!std::isfinite(score)) return fail(fmt::format("tokenizer.json: Unigram piece {} has no finite score", id));
      m->by_id_.push_back(piece);
      m->vocab_.try_emplace(piece, static_cast<std::uint32_t>(id));
      m->scores_.push_back(score);
      min_score = std::min(min_score, score);
      if (!piece.empty()) m->sorted_.push_back({piece, static_cast<std::uint32_t>(id)});
    }
    std::stable_sort(m->sorted_.begin(), m->sorted_.end(),
                     [](const Piece& a, const Piece& b) { return a.text < b.text; });
    // The first id of a repeated piece wins.
    m->sorted_.erase(std::unique(m->sorted_.begin(), m->sorted_.end(),
                                 [](const Piece& a, const Piece& b) { return a.text == b.text; }),
                     m->sorted_.end());
    m->unk_score_ = min_score - 10.0;
    if (const json* unk = member(config, "unk_id")) {
      auto id = as_id(*unk, "the Unigram unknown id");
      if (!id) return fail(id.error());
      if (*id >= m->by_id_.size()) return fail("tokenizer.json: the Unigram unknown id is outside the vocabulary");
      m->unk_ = *id;
    }
    m->byte_fallback_ = bool_or(config, "byte_fallback", false);
    return std::unique_ptr<Model>(std::move(m));
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

  // The segmentation with the highest total score (Viterbi over the byte
  // positions); a character no piece covers is the unknown token, runs of
  // them fused into one.
  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    const std::size_t n = word.size();
    if (n == 0) return {};
    constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
    struct Node {
      double score = 0;
      std::size_t from = 0;
      std::uint32_t id = 0;
      bool reached = false;
    };
    std::vector<Node> best(n + 1);
    best[0].reached = true;
    for (std::size_t pos = 0; pos < n;) {
      const std::size_t clen = char_len(word, pos);
      if (best[pos].reached) {
        bool single = false;
        const double base = best[pos].score;
        for_each_prefix(word, pos, [&](const Piece& p) {
          const std::size_t end = pos + p.text.size();
          const double s = base + scores_[p.id];
          if (!best[end].reached || s > best[end].score) best[end] = {s, pos, p.id, true};
          if (p.text.size() == clen) single = true;
        });
        if (!single) {
          const std::size_t end = pos + clen;
          const double s = base + unk_score_;
          if (!best[end].reached || s > best[end].score) best[end] = {s, pos, kUnknown, true};
        }
      }
      pos += clen;
    }
    std::vector<std::pair<std::size_t, std::uint32_t>> path;  // (start, id)
    for (std::size_t at = n; at > 0;) {
      path.emplace_back(best[at].from, best[at].id);
      at = best[at].from;
    }
    std::reverse(path.begin(), path.end());
    bool last_unknown = false;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const auto [start, id] = path[k];
      if (id != kUnknown) {
        out.push_back(id);
        last_unknown = false;
        continue;
      }
      const std::size_t end = k + 1 < path.size() ? path[k + 1].first : n;
      if (byte_fallback_ && append_byte_tokens(word.substr(start, end - start), out)) {
        last_unknown = false;
        continue;
      }
      if (!unk_) return fail("the tokenizer has no unknown token for a character outside its vocabulary");
      if (!last_unknown) out.push_back(*unk_);
      last_unknown = true;
    }
    return {};
  }

 private:
  struct Piece {
    std::string text;
    std::uint32_t id;
  };

  // Every piece that starts at word[pos], shortest first, found by narrowing
  // the sorted pieces one byte at a time.
  template <typename Fn>
  void for_each_prefix(std::string_view word, std::size_t pos, Fn&& fn) const {
    std::size_t lo = 0, hi = sorted_.size();
    for (std::size_t d = 0; pos + d < word.size(); ++d) {
      const auto c = static_cast<unsigned char>(word[pos + d]);
      if (lo < hi && sorted_[lo].text.size() == d) ++lo;
      auto first = sorted_.begin() + static_cast<std::ptrdiff_t>(lo);
      auto last = sorted_.begin() + static_cast<std::ptrdiff_t>(hi);
      first = std::partition_point(first, last, [&](const Piece& p) { return static_cast<unsigned char>(p.text[d]) < c; });
      last = std::partition_point(first, last, [&](const Piece& p) { return static_cast<unsigned char>(p.text[d]) <= c; });
      lo = static_cast<std::size_t>(first - sorted_.begin());
      hi = static_cast<std::size_t>(last - sorted_.begin());
      if (lo >= hi) return;
      if (sorted_[lo].text.size() == d + 1) fn(sorted_[lo]);
    }
  }

  std::vector<std::string> by_id_;
  std::vector<double> scores_;
  std::vector<Piece> sorted_;
  Vocab vocab_;
  double unk_score_ = 0;
  std::optional<std::uint32_t> unk_;
  bool byte_fallback_ = false;
};

Result<std::unique_ptr<Model>> parse_model(const json& config) {
  if (!config.is_object()) return fail("tokenizer.json has no model");
  std::string type = string_or(config, "type", "");
  if (type.empty()) {
    // Older files leave the type out; the shape of the vocabulary tells.
    const json* vocab = member(config, "vocab");
    if (member(config, "merges") != nullptr) {
      type = "BPE";
    } else if (vocab != nullptr && vocab->is_array()) {
      type = "Unigram";
    } else {
      return fail("tokenizer.json: the model has no type");
    }
  }
  if (type == "BPE") return BpeModel::parse(config);
  if (type == "Unigram") return UnigramModel::parse(config);
  return fail(unsupported("model", type));
}

// --- post-processors -------------------------------------------------------------

struct Sequence {
  std::vector<std::uint32_t> ids;
};

struct PostProcessor {
  virtual ~PostProcessor() = default;
  virtual std::size_t added_tokens(bool pair) const = 0;
  virtual Encoding process(const Sequence& a, const Sequence* b) const = 0;
};

void append(Encoding& e, std::span<const std::uint32_t> ids, std::uint32_t type_id) {
  e.ids.insert(e.ids.end(), ids.begin(), ids.end());
  e.type_ids.insert(e.type_ids.end(), ids.size(), type_id);
}

// cls A sep, and for a pair cls A sep [sep] B sep: RoBERTa doubles the middle separator.
class ClsSepProcessor final : public PostProcessor {
 public:
  ClsSepProcessor(std::uint32_t cls, std::uint32_t sep, bool roberta) : cls_(cls), sep_(sep), roberta_(roberta) {}
  std::size_t added_tokens(bool pair) const override { return pair ? (roberta_ ? 4 : 3) : 2; }
  Encoding process(const Sequence& a, const Sequence* b) const override {
    Encoding e;
    const std::uint32_t cls[] = {cls_}, sep[] = {sep_};
    append(e, cls, 0);
    append(e, a.ids, 0);
    append(e, sep, 0);
    if (b != nullptr) {
      const std::uint32_t second_type = roberta_ ? 0 : 1;
      if (roberta_) append(e, sep, second_type);
      append(e, b->ids, second_type);
      append(e, sep, second_type);
    }
    return e;
  }

 private:
  std::uint32_t cls_, sep_;
  bool roberta_;
};

class TemplateProcessor final : public PostProcessor {
 public:
  struct Item {
    bool special;
    std::vector<std::uint32_t> ids;  // a special token's ids
    bool second;                     // a sequence item: B rather than A
    std::uint32_t type_id;
  };

  static Result<std::unique_ptr<PostProcessor>> parse(const json& config) {
    auto p = std::make_unique<TemplateProcessor>();
    const json* specials = member(config, "special_tokens");
    if (specials != nullptr && !specials->is_object()) {
      return fail("tokenizer.json: the template's special tokens are not an object");
    }
    auto read = [&](const char* which, std::vector<Item>& out) -> Result<void> {
      const json* list = member(config, which);
      if (list == nullptr || !list->is_array()) return fail(fmt::format("tokenizer.json: the template has no '{}'", which));
      for (const json& item : *list) {
        Item it{};
        const json* special = member(item, "SpecialToken");
        const json* seq = member(item, "Sequence");
        const json* body = special != nullptr ? special : seq;
        if (body == nullptr) return fail("tokenizer.json: a template item is neither a SpecialToken nor a Sequence");
        auto id = string_member(*body, "id", "a template item");
        if (!id) return fail(id.error());
        if (const json* t = member(*body, "type_id")) {
          auto type = as_id(*t, "a template type id");
          if (!type) return fail(type.error());
          it.type_id = *type;
        }
        if (special != nullptr) {
          it.special = true;
          const json* entry = specials != nullptr ? member(*specials, id->c_str()) : nullptr;
          const json* ids = entry != nullptr ? member(*entry, "ids") : nullptr;
          if (ids == nullptr || !ids->is_array()) {
            return fail(fmt::format("tokenizer.json: the template's special token '{}' is not defined", *id));
          }
          for (const json& v : *ids) {
            auto one = as_id(v, "a special token id");
            if (!one) return fail(one.error());
            it.ids.push_back(*one);
          }
        } else if (*id == "A" || *id == "B") {
          it.second = *id == "B";
        } else {
          return fail(fmt::format("tokenizer.json: the template names the sequence '{}'", *id));
        }
        out.push_back(std::move(it));
      }
      return {};
    };
    if (auto r = read("single", p->single_); !r) return fail(r.error());
    if (auto r = read("pair", p->pair_); !r) return fail(r.error());
    return std::unique_ptr<PostProcessor>(std::move(p));
  }

  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    for (const Item& it : pair ? pair_ : single_) n += it.ids.size();
    return n;
  }

  Encoding process(const Sequence& a, const Sequence* b) const override {
    Encoding e;
    for (const Item& it : b != nullptr ? pair_ : single_) {
      if (it.special) {
        append(e, it.ids, it.type_id);
      } else if (!it.second) {
        append(e, a.ids, it.type_id);
      } else if (b != nullptr) {
        append(e, b->ids, it.type_id);
      }
    }
    return e;
  }

 private:
  std::vector<Item> single_, pair_;
};

// --- added tokens, truncation and padding ------------------------------------------

struct AddedToken {
  std::string content;
  std::uint32_t id;
  bool lstrip, rstrip, single_word;
};

enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };

struct Truncation {
  std::size_t max_length;
  Strategy strategy;
  bool left;
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: pad to the longest of the batch (this encoding)
  std::size_t multiple = 0;
  bool left = false;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

void cut(std::vector<std::uint32_t>& ids, std::size_t keep, bool left) {
  if (ids.size() <= keep) return;
  if (left) {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  } else {
    ids.resize(keep);
  }
}

bool word_char(UChar32 c) { return c == '_' || u_isalnum(c); }

}  // namespace

struct JsonTokenizer::Impl {
  std::vector<AddedToken> added;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const {
    for (const AddedToken& t : added) {
      if (t.content == token) return t.id;
    }
    return model->token_to_id(token);
  }

  // The longest added token at or after from: (begin, end of the whole
  // match with stripped spaces, token index).
  std::optional<std::tuple<std::size_t, std::size_t, std::size_t>> next_added(std::string_view s,
                                                                            std::size_t from) const {
    for (std::size_t i = from; i < s.size(); i += char_len(s, i)) {
      std::optional<std::size_t> best;
      for (std::size_t k = 0; k < added.size(); ++k) {
        const std::string& c = added[k].content;
        if (c.empty() || s.compare(i, c.size(), c) != 0) continue;
        if (added[k].single_word) {
          std::size_t prev = i;
          while (prev > 0 && (s[--prev] & 0xC0) == 0x80) {
          }
          const bool before = i > 0 && word_char(code_point_at(s, prev));
          const bool after = i + c.size() < s.size() && word_char(code_point_at(s, i + c.size()));
          if (before || after) continue;
        }
        if (!best || c.size() > added[*best].content.size()) best = k;
      }
      if (!best) continue;
      std::size_t b = i, e = i + added[*best].content.size();
      if (added[*best].lstrip) {
        while (b > from && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
      }
      if (added[*best].rstrip) {
        while (e < s.size() && (s[e] == ' ' || s[e] == '\t' || s[e] == '\n' || s[e] == '\r')) ++e;
      }
      return std::make_tuple(b, e, *best);
    }
    return std::nullopt;
  }

  Result<Sequence> encode_sequence(std::string_view raw) const {
    const std::string text = sanitize_utf8(raw);
    Sequence seq;
    bool first = true;
    auto encode_section = [&](std::string_view section) -> Result<void> {
      std::vector<std::string> pieces{normalizer ? normalizer->apply(std::string(section)) : std::string(section)};
      if (pre_tokenizer) pre_tokenizer->apply(pieces, first);
      first = false;
      for (const std::string& piece : pieces) {
        if (auto r = model->tokenize(piece, seq.ids); !r) return fail(r.error());
      }
      return {};
    };
    std::size_t at = 0;
    while (at < text.size()) {
      auto next = added.empty() ? std::nullopt : next_added(text, at);
      const std::size_t stop = next ? std::get<0>(*next) : text.size();
      if (stop > at) {
        if (auto r = encode_section(std::string_view(text).substr(at, stop - at)); !r) return fail(r.error());
      }
      if (!next) break;
      seq.ids.push_back(added[std::get<2>(*next)].id);
      first = false;
      at = std::get<1>(*next);
    }
    return seq;
  }

  Result<void> truncate(Sequence& a, Sequence* b, bool add_special_tokens) const {
    if (!truncation) return {};
    std::size_t max = truncation->max_length;
    if (add_special_tokens && post) {
      const std::size_t n = post->added_tokens(b != nullptr);
      max = max > n ? max - n : 0;
    }
    const std::size_t total = a.ids.size() + (b != nullptr ? b->ids.size() : 0);
    if (total <= max) return {};
    const bool left = truncation->left;
    if (b == nullptr || truncation->strategy == Strategy::LongestFirst) {
      if (b == nullptr) {
        cut(a.ids, max, left);
        return {};
      }
      // The shorter keeps what it can up to half; the longer fills the rest.
      std::size_t n1 = a.ids.size(), n2 = b->ids.size();
      const bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      if (n1 > max) {
        n2 = n1;
      } else {
        n2 = std::max(n1, max - n1);
      }
      if (n1 + n2 > max) {
        n1 = max / 2;
        n2 = n1 + max % 2;
      }
      if (swap) std::swap(n1, n2);
      cut(a.ids, n1, left);
      cut(b->ids, n2, left);
      return {};
    }
    Sequence& target = truncation->strategy == Strategy::OnlyFirst ? a : *b;
    const std::size_t remove = total - max;
    if (target.ids.size() <= remove) {
      return fail("the sequence to truncate is too short to fit the tokenizer's maximum length");
    }
    cut(target.ids, target.ids.size() - remove, left);
    return {};
  }

  void pad(Encoding& e) const {
    if (!padding) return;
    std::size_t target = padding->fixed.value_or(e.ids.size());
    if (padding->multiple > 0 && target % padding->multiple != 0) {
      target += padding->multiple - target % padding->multiple;
    }
    if (e.ids.size() >= target) return;
    const std::size_t extra = target - e.ids.size();
    auto grow = [&](auto& v, auto value) {
      v.insert(padding->left ? v.begin() : v.end(), extra, value);
    };
    grow(e.ids, padding->pad_id);
    grow(e.type_ids, padding->pad_type_id);
    grow(e.attention_mask, std::uint8_t{0});
  }

  Result<Encoding> encode(std::string_view first, const std::string_view* second, bool add_special_tokens) const {
    auto a = encode_sequence(first);
    if (!a) return fail(a.error());
    std::optional<Sequence> b;
    if (second != nullptr) {
      auto bs = encode_sequence(*second);
      if (!bs) return fail(bs.error());
      b = std::move(*bs);
    }
    if (auto r = truncate(*a, b ? &*b : nullptr, add_special_tokens); !r) return fail(r.error());
    Encoding e;
    if (add_special_tokens && post) {
      e = post->process(*a, b ? &*b : nullptr);
    } else {
      append(e, a->ids, 0);
      if (b) append(e, b->ids, 1);
    }
    e.attention_mask.assign(e.ids.size(), 1);
    pad(e);
    return e;
  }
};

namespace {

Result<std::unique_ptr<PostProcessor>> parse_post_processor(const json& config, const JsonTokenizer::Impl& impl) {
  auto type = type_of(config, "post_processor");
  if (!type) return fail(type.error());
  if (*type == "TemplateProcessing") return TemplateProcessor::parse(config);
  if (*type == "RobertaProcessing" || *type == "BertProcessing") {
    std::uint32_t ids[2] = {};
    const char* names[2] = {"cls", "sep"};
    for (int i = 0; i < 2; ++i) {
      const json* v = member(config, names[i]);
      if (v == nullptr || !v->is_array() || v->size() != 2 || !(*v)[0].is_string()) {
        return fail(fmt::format("tokenizer.json: the {} has no '{}' token", *type, names[i]));
      }
      auto id = as_id((*v)[1], "a special token id");
      if (!id) return fail(id.error());
      const std::string token = (*v)[0].get<std::string>();
      if (!impl.token_to_id(token)) {
        return fail(fmt::format("tokenizer.json: the special token '{}' is not in the vocabulary", token));
      }
      ids[i] = *id;
    }
    return std::unique_ptr<PostProcessor>(
        std::make_unique<ClsSepProcessor>(ids[0], ids[1], *type == "RobertaProcessing"));
  }
  return fail(unsupported("post_processor", *type));
}

Result<Truncation> parse_truncation(const json& config) {
  if (!config.is_object()) return fail("tokenizer.json: the truncation is not an object");
  Truncation t{};
  auto max = size_member(config, "max_length", 512, "the truncation");
  if (!max) return fail(max.error());
  t.max_length = *max;
  const std::string strategy = string_or(config, "strategy", "LongestFirst");
  if (strategy == "LongestFirst") {
    t.strategy = Strategy::LongestFirst;
  } else if (strategy == "OnlyFirst") {
    t.strategy = Strategy::OnlyFirst;
  } else if (strategy == "OnlySecond") {
    t.strategy = Strategy::OnlySecond;
  } else {
    return fail(fmt::format("tokenizer.json: truncation strategy '{}' is not supported", strategy));
  }
  const std::string direction = string_or(config, "direction", "Right");
  if (direction != "Right" && direction != "Left") {
    return fail(fmt::format("tokenizer.json: truncation direction '{}' is not supported", direction));
  }
  t.left = direction == "Left";
  return t;
}

Result<Padding> parse_padding(const json& config) {
  if (!config.is_object()) return fail("tokenizer.json: the padding is not an object");
  Padding p;
  const json* strategy = member(config, "strategy");
  if (strategy != nullptr && strategy->is_object()) {
    const json* fixed = member(*strategy, "Fixed");
    if (fixed == nullptr || !fixed->is_number_unsigned()) return fail("tokenizer.json: the padding strategy is not supported");
    p.fixed = static_cast<std::size_t>(std::min<std::uint64_t>(fixed->get<std::uint64_t>(), 1u << 20));
  } else if (strategy != nullptr && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
    return fail("tokenizer.json: the padding strategy is not supported");
  }
  const std::string direction = string_or(config, "direction", "Right");
  if (direction != "Right" && direction != "Left") {
    return fail(fmt::format("tokenizer.json: padding direction '{}' is not supported", direction));
  }
  p.left = direction == "Left";
  auto multiple = size_member(config, "pad_to_multiple_of", 0, "the padding");
  if (!multiple) return fail(multiple.error());
  p.multiple = std::min<std::size_t>(*multiple, 1u << 16);
  if (const json* id = member(config, "pad_id")) {
    auto v = as_id(*id, "the padding id");
    if (!v) return fail(v.error());
    p.pad_id = *v;
  }
  if (const json* id = member(config, "pad_type_id")) {
    auto v = as_id(*id, "the padding type id");
    if (!v) return fail(v.error());
    p.pad_type_id = *v;
  }
  return p;
}

Result<std::unique_ptr<JsonTokenizer::Impl>> parse_tokenizer(const json& root) {
  if (!root.is_object()) return fail("tokenizer.json does not describe a tokenizer");
  auto impl = std::make_unique<JsonTokenizer::Impl>();
  const json* model = member(root, "model");
  if (model == nullptr) return fail("tokenizer.json has no model");
  auto m = parse_model(*model);
  if (!m) return fail(m.error());
  impl->model = std::move(*m);
  if (const json* added = member(root, "added_tokens")) {
    if (!added->is_array()) return fail("tokenizer.json: the added tokens are not a list");
    for (const json& t : *added) {
      auto content = string_member(t, "content", "an added token");
      if (!content) return fail(content.error());
      const json* id = member(t, "id");
      if (id == nullptr) return fail(fmt::format("tokenizer.json: the added token '{}' has no id", *content));
      auto v = as_id(*id, "an added token id");
      if (!v) return fail(v.error());
      impl->added.push_back({*content, *v, bool_or(t, "lstrip", false), bool_or(t, "rstrip", false),
                             bool_or(t, "single_word", false)});
    }
  }
  if (const json* n = member(root, "normalizer")) {
    auto r = parse_normalizer(*n);
    if (!r) return fail(r.error());
    impl->normalizer = std::move(*r);
  }
  if (const json* p = member(root, "pre_tokenizer")) {
    auto r = parse_pre_tokenizer(*p);
    if (!r) return fail(r.error());
    impl->pre_tokenizer = std::move(*r);
  }
  if (const json* p = member(root, "post_processor")) {
    auto r = parse_post_processor(*p, *impl);
    if (!r) return fail(r.error());
    impl->post = std::move(*r);
  }
  if (const json* t = member(root, "truncation")) {
    auto r = parse_truncation(*t);
    if (!r) return fail(r.error());
    impl->truncation = *r;
  }
  if (const json* p = member(root, "padding")) {
    auto r = parse_padding(*p);
    if (!r) return fail(r.error());
    impl->padding = *r;
  }
  // The decoder only turns ids back into text, which nothing here does.
  return impl;
}

}  // namespace

JsonTokenizer::JsonTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonTokenizer::JsonTokenizer(JsonTokenizer&&) noexcept = default;
JsonTokenizer& JsonTokenizer::operator=(JsonTokenizer&&) noexcept = default;
JsonTokenizer::~JsonTokenizer() = default;

Result<JsonTokenizer> JsonTokenizer::from_json_text(std::string_view text) {
  if (json_depth(text, kMaxTokenizerJsonDepth) > kMaxTokenizerJsonDepth) {
    return fail(fmt::format("tokenizer.json is nested more than {} levels deep", kMaxTokenizerJsonDepth));
  }
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return fail(fmt::format("tokenizer.json is not valid JSON: {}", e.what()));
  }
  try {
    auto impl = parse_tokenizer(root);
    if (!impl) return fail(impl.error());
    return JsonTokenizer(std::move(*impl));
  } catch (const json::exception& e) {
    return fail(fmt::format("tokenizer.json does not describe a tokenizer: {}", e.what()));
  }
}

Result<Encoding> JsonTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, nullptr, add_special_tokens);
}

Result<Encoding> JsonTokenizer::encode_pair(std::string_view first, std::string_view second,
                                            bool add_special_tokens) const {
  return impl_->encode(first, &second, add_special_tokens);
}

std::optional<std::uint32_t> JsonTokenizer::token_to_id(std::string_view token) const {
  return impl_->token_to_id(token);
}

Result<JsonTokenizer> build_json_tokenizer(const fs::path& path) {
  auto text = read_file(path, kMaxTokenizerJsonBytes);
  if (!text) return fail(text.error());
  return JsonTokenizer::from_json_text(*text);
}

}  // namespace bv::inference
