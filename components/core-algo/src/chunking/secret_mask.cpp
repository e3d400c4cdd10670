#include "core-algo/chunking/secret_mask.hpp"

#include <array>
#include <cstddef>

#include "base/built_once.hpp"
#include "core-algo/text/passage_helpers.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

struct SecretPattern {
  std::string_view description;
  Regex regex;
  std::size_t value_group;  // 0: the whole match is the secret
};

struct PatternSpec {
  std::string_view description;
  std::string_view pattern;
  std::size_t value_group;
};

// Vendor prefixes are the published token formats: AWS long-term access key
// ids (AKIA), GitHub's five token types (ghp_, gho_, ghu_, ghs_, ghr_), Slack
// bot/app/user/refresh/legacy tokens (xoxb-, xoxa-, xoxp-, xoxr-, xoxs-),
// Google API keys (AIza), Stripe live secret and restricted keys (sk_live_,
// rk_live_) and Anthropic API keys (sk-ant-). \b is Unicode-aware here.
constexpr std::array<PatternSpec, 7> kSecretPatternSpecs{{
    {"an AWS access key id", R"(\bAKIA[0-9A-Z]{16}\b)", 0},
    {"a GitHub token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)", 0},
    {"a Slack token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)", 0},
    {"a Google API key", R"(\bAIza[0-9A-Za-z_-]{35}\b)", 0},
    {"a Stripe live key", R"(\b(?:sk|rk)_live_[A-Za-z0-9]{24,}\b)", 0},
    {"an Anthropic API key", R"(\bsk-ant-[A-Za-z0-9_-]{20,})", 0},
    {"an inline secret/api-key/token assignment",
     R"((?i)\b(?:api[_-]?key|secret[_-]?key|access[_-]?token|client[_-]?secret)\s*[:=]\s*['"]([A-Za-z0-9_\-./+]{16,})['"])",
     1},
}};

constexpr std::string_view kPrivateKeyKind = "a private key block";

const std::vector<SecretPattern>& secret_patterns() {
  return built_once("SECRET_PATTERNS", []() -> Result<std::vector<SecretPattern>> {
    std::vector<SecretPattern> out;
    out.reserve(kSecretPatternSpecs.size());
    for (const auto& s : kSecretPatternSpecs) {
      auto re = compile_builtin_pattern(s.pattern);
      if (!re) return std::unexpected(re.error());
      out.push_back({s.description, std::move(*re), s.value_group});
    }
    return out;
  });
}

// One pass of every detector in order over the text; found[0] is the key
// block, found[1 + i] the i-th token detector. True when the text changed.
bool mask_pass(std::string& text, std::array<bool, 1 + kSecretPatternSpecs.size()>& found) {
  bool changed = false;
  const Regex& key_block = private_key_block_pattern();
  if (key_block.is_match(text)) {
    // The boundary lines and the number of body lines survive; no character of the key does.
    std::string masked = key_block.replace_all_with(text, [](std::string& out, const Captures& c) {
      out += c.group(1).value_or("");
      std::vector<std::string> lines = mask_nonblank_lines(c.group(2).value_or(""));
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
      }
      out += c.group(3).value_or("");
    });
    // A block whose body is already markers (a text masked before) holds no key.
    if (masked != text) {
      found[0] = changed = true;
      text = std::move(masked);
    }
  }

  const std::vector<SecretPattern>& patterns = secret_patterns();
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    const SecretPattern& p = patterns[k];
    if (!p.regex.is_match(text)) continue;
    found[1 + k] = changed = true;
    text = p.regex.replace_all_with(text, [&](std::string& out, const Captures& c) {
      RegexMatch whole = c.whole();
      RegexMatch value = c.span(p.value_group).value_or(whole);
      std::string_view all = c.group(0).value_or("");
      out += all.substr(0, value.start - whole.start);
      out += SECRET_MARKER;
      out += all.substr(value.end - whole.start);
    });
  }
  return changed;
}

}  // namespace

MaskedText mask_secrets(std::string_view text) {
  MaskedText result;
  result.text = std::string(text);
  std::array<bool, 1 + kSecretPatternSpecs.size()> found{};
  // A replacement can join what is left into a new match (a token that took
  // a key block's opening boundary leaves a later boundary to open a block),
  // so passes repeat until one changes nothing. Each change turns text into
  // markers, so a second pass seldom finds anything; the bound is a guard.
  for (int pass = 0; pass < 8 && mask_pass(result.text, found); ++pass) {
  }
  if (found[0]) result.kinds.push_back(kPrivateKeyKind);
  const std::vector<SecretPattern>& patterns = secret_patterns();
  for (std::size_t k = 0; k < patterns.size(); ++k)
    if (found[1 + k]) result.kinds.push_back(patterns[k].description);
  return result;
}

}  // namespace bv::core_algo
