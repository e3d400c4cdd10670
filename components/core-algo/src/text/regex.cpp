#include "core-algo/text/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <utility>

#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

// Backtracking steps allowed per match call. The built-in patterns need a
// few thousand on real text; a pathological text stops here within
// milliseconds instead of running away.
constexpr uint32_t kMatchLimit = 2'000'000;
constexpr uint32_t kDepthLimit = 20'000;
constexpr std::size_t kJitStackMax = 1024 * 1024;
constexpr uint32_t kScratchPairs = 32;

// Per-thread match context, JIT stack and match data.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;

  Scratch() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    data = pcre2_match_data_create(kScratchPairs, nullptr);
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("pcre2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  std::string pattern;
  std::size_t groups = 0;
  std::vector<std::pair<std::string, std::size_t>> names;
  ~Code() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE off = 0;
  // MATCH_INVALID_UTF: ill-formed bytes in a subject never match anything
  // but do not make the whole match fail.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, cc);
  pcre2_compile_context_free(cc);
  if (code == nullptr)
    return fail(fmt::format("pattern does not compile at offset {}: {}", static_cast<std::size_t>(off),
                            pcre2_message(err)));
  // JIT is an optimisation only; the interpreter gives the same matches.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

  auto c = std::make_shared<Code>();
  c->code = code;
  c->pattern = std::string(pattern);
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  c->groups = captures;
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    c->names.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
  }
  return Regex(std::move(c));
}

bool Regex::match_raw(std::string_view text, std::size_t from,
                      std::vector<std::optional<RegexMatch>>* groups, RegexMatch* whole) const {
  if (from > text.size()) return false;
  Scratch& s = scratch();
  pcre2_match_data* data = s.data;
  pcre2_match_data* own = nullptr;
  if (groups != nullptr && code_->groups + 1 > kScratchPairs) {
    own = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    data = own;
  }
  // An empty subject needs a valid pointer all the same.
  const char* subject = text.empty() ? "" : text.data();
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), from, 0, data, s.context);
  bool matched = rc >= 0;
  if (matched) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    uint32_t pairs = pcre2_get_ovector_count(data);
    if (whole != nullptr) *whole = {ov[0], ov[1]};
    if (groups != nullptr) {
      groups->assign(code_->groups + 1, std::nullopt);
      // rc == 0 means the ovector was too small; scratch is sized so that
      // only groups beyond it (never present, see above) could be lost.
      for (std::size_t g = 0; g <= code_->groups && g < pairs; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) continue;
        (*groups)[g] = RegexMatch{ov[2 * g], ov[2 * g + 1]};
      }
    }
  }
  if (own != nullptr) pcre2_match_data_free(own);
  return matched;
}

bool Regex::is_match(std::string_view text, std::size_t from) const { return find(text, from).has_value(); }

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const {
  RegexMatch m;
  if (!match_raw(text, from, nullptr, &m)) return std::nullopt;
  return m;
}

std::optional<Captures> Regex::captures(std::string_view text, std::size_t from) const {
  Captures c;
  if (!match_raw(text, from, &c.spans_, nullptr)) return std::nullopt;
  c.subject_ = text;
  c.code_ = code_;
  c.names_ = &code_->names;
  return c;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    RegexMatch m;
    if (!match_raw(text, from, nullptr, &m)) break;
    out.push_back(m);
    if (m.end > m.start) {
      from = m.end;
    } else {
      if (m.end >= text.size()) break;
      from = m.end + decode_utf8(text, m.end).len;
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all_with(text, [&](std::string& out, const Captures&) { out.append(replacement); });
}

std::string Regex::replace_all_with(std::string_view text,
                                    const std::function<void(std::string&, const Captures&)>& rewrite) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::optional<Captures> c = captures(text, from);
    if (!c) break;
    RegexMatch m = c->whole();
    out.append(text.substr(copied, m.start - copied));
    rewrite(out, *c);
    copied = m.end;
    if (m.end > m.start) {
      from = m.end;
    } else {
      if (m.end >= text.size()) break;
      from = m.end + decode_utf8(text, m.end).len;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t Regex::group_count() const { return code_->groups; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  for (const auto& [n, i] : code_->names)
    if (n == name) return i;
  return std::nullopt;
}

const std::string& Regex::pattern() const { return code_->pattern; }

std::optional<std::string_view> Captures::group(std::size_t i) const {
  std::optional<RegexMatch> s = span(i);
  if (!s) return std::nullopt;
  return subject_.substr(s->start, s->end - s->start);
}

std::optional<std::string_view> Captures::named(std::string_view name) const {
  if (names_ == nullptr) return std::nullopt;
  for (const auto& [n, i] : *names_)
    if (n == name) return group(i);
  return std::nullopt;
}

std::optional<RegexMatch> Captures::span(std::size_t i) const {
  if (i >= spans_.size()) return std::nullopt;
  return spans_[i];
}

}  // namespace bv::core_algo
