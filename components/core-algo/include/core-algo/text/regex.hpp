#pragma once
// The regular-expression service of the text library, on PCRE2: UTF and UCP
// (Unicode \w, \s, \b and case folding), JIT where available, line feed as
// the only newline (so "." excludes only "\n" and (?m) anchors at "\n"), and
// a match limit so that no outside text can make a match run away. A match
// that hits the limit counts as no match; ill-formed UTF-8 bytes in a text
// never match any part of a pattern.
//
// Patterns are PCRE2 syntax. Built-in patterns are written once, by hand,
// in this dialect (see patterns.hpp): an ASCII word boundary as explicit
// look-around, code points as \x{...}, end of text as \z.
//
// A compiled Regex is immutable and may be shared by any number of threads;
// each thread keeps its own matching scratch space.
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace bv::core_algo {

struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Captures;

class Regex {
 public:
  // Compiles a PCRE2 pattern; the error text carries PCRE2's message and offset.
  static Result<Regex> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in text at or after byte `from`.
  bool is_match(std::string_view text, std::size_t from = 0) const;
  // The leftmost match at or after `from`; look-behind sees the text before it.
  std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;
  std::optional<Captures> captures(std::string_view text, std::size_t from = 0) const;
  // Captures views the text: a temporary string would leave them dangling.
  template <typename S>
    requires std::same_as<S, std::string>
  std::optional<Captures> captures(S&& text, std::size_t from = 0) const = delete;
  // Successive non-overlapping matches; after an empty match the search
  // moves on by one character.
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // Every match replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Every match, leftmost first without overlap, replaced by what `rewrite`
  // appends to the output for its groups.
  std::string replace_all_with(std::string_view text,
                               const std::function<void(std::string& out, const Captures& match)>& rewrite) const;

  // Number of capture groups, not counting group 0.
  std::size_t group_count() const;
  // Index of a named group, none when the pattern has no such name.
  std::optional<std::size_t> group_index(std::string_view name) const;
  const std::string& pattern() const;

 private:
  friend class Captures;
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  // Raw match into the thread's scratch; false for no match or a limit hit.
  bool match_raw(std::string_view text, std::size_t from, std::vector<std::optional<RegexMatch>>* groups,
                 RegexMatch* whole) const;
  std::shared_ptr<const Code> code_;
};

// The groups of one match; group 0 is the whole match.
class Captures {
 public:
  // The text of group i, none when the group did not take part.
  std::optional<std::string_view> group(std::size_t i) const;
  std::optional<std::string_view> named(std::string_view name) const;
  std::optional<RegexMatch> span(std::size_t i) const;
  std::size_t size() const { return spans_.size(); }
  RegexMatch whole() const { return *span(0); }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::optional<RegexMatch>> spans_;
  std::shared_ptr<const void> code_;  // keeps the group names alive
  const std::vector<std::pair<std::string, std::size_t>>* names_ = nullptr;
};

}  // namespace bv::core_algo
