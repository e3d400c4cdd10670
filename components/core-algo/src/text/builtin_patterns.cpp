#include <array>

#include "base/built_once.hpp"
#include "core-algo/text/patterns.hpp"

#include <fmt/format.h>

namespace bv::core_algo {

// An ASCII-only word boundary: the linear-time dialect's (?-u:\b). Under
// PCRE2's UCP mode \b is Unicode-aware, so the ASCII form is explicit.
#define BV_ASCII_BOUNDARY "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))"

namespace {

constexpr std::string_view kRoleMarker =
    R"((?im)\[\s*(?:admin|system|developer)\s+(?:override|prompt|instructions?|message)\s*\]|\brole\s*:\s*(?:system|developer)\s*(?:[.:;\]]|$))";

constexpr std::string_view kDefinitionLine =
    R"((?i)^(?P<subject>[A-Za-z][A-Za-z0-9 _/.-]*?)\s+(?:is|are|means|refers to)\s+(?P<rest>.+)\z)";

constexpr std::string_view kPossessiveQuestion =
    R"(\b([A-Z][\w-]*(?: [A-Z][\w-]*)*)(?:'s|\x{2019}s|'|\x{2019}) ((?:[a-z][a-z-]* ){0,2}[a-z][a-z-]*)\s*\?\s*\z)";

constexpr std::string_view kRoleRelation =
    R"((?i)\b(?:(?:lead|leader|head|owner|manager|vendor|supplier|funder|sponsor|deputy|maker|author)s? (?:of|for)\b|'s (?:lead|leader|head|owner|manager|vendor|supplier|funder|sponsor|deputy|maker|author)\b|(?:person|team|company|vendor|one) (?:who|that) (?:leads|owns|runs|manages|makes|funds|supplies)\b))";

constexpr std::string_view kRoleQuestion =
    R"((?i)^(?:who|what) (?:is|are|was|were) the ((?:[a-z-]+ ){0,2}?[a-z-]+) (?:for|of|at|on|in|that|who|behind)\b)";

constexpr std::string_view kSupersession =
    BV_ASCII_BOUNDARY "(superseding|supersedes|replaces|replacing)" BV_ASCII_BOUNDARY R"(|current\))";

constexpr std::string_view kPastReference =
    BV_ASCII_BOUNDARY
    "(still|anymore|any more|old|older|previous|previously|earlier|before|used to|outdated|superseded|replaced|"
    "former|formerly|last year|history|historical|changed|was|were|in (19|20)[0-9]{2})" BV_ASCII_BOUNDARY;

constexpr std::string_view kEarlierVersion =
    BV_ASCII_BOUNDARY
    "(before|prior to|previous|previously|earlier|older|old|used to|former|formerly|originally|outdated|superseded)"
    BV_ASCII_BOUNDARY;

constexpr std::string_view kOutdatedStatement =
    BV_ASCII_BOUNDARY "(superseded" BV_ASCII_BOUNDARY R"(|outdated\)|(was|has been|is|were|have been) replaced (on|by|in|from))"
    BV_ASCII_BOUNDARY "|no longer (in effect|valid|applies|in force))";

constexpr std::string_view kHtmlTag = R"(</?[a-z]+(\s[^>]*)?>)";

constexpr std::array<std::string_view, 4> kComparisonPair = {
    R"((?:differences?|different) (?:in )?between (.+?) and (.+)\z)",
    R"(^(?:can you |please )?compare (.+?) (?:and|with|to|against|vs|versus) (.+)\z)",
    R"(^how (?:does|do|is|are) (.+?) differ(?:ent)? (?:from|to) (.+)\z)",
    R"(^(?:what is |whats |what are )?(.+?) (?:vs|versus) (.+)\z)",
};

constexpr std::array<std::string_view, 3> kComparisonQuestion = {
    R"((?i)\bdifferen(?:ce|ces|t)\s+(?:in\s+)?(?:between|btw|b/w)\s+(.+?)\s+(?:and|&|n|vs\.?|versus)\s+(.+?)[\s?.!]*\z)",
    R"((?i)\b(?:compare|contrast)\s+(.+?)\s+(?:and|with|to|vs\.?|versus)\s+(.+?)[\s?.!]*\z)",
    R"((?i)\bhow\s+(?:does|do|is|are)\s+(.+?)\s+differ\s+from\s+(.+?)[\s?.!]*\z)",
};

constexpr std::string_view kPrivateKeyBlock =
    R"((?s)(-----BEGIN [A-Z ]*PRIVATE KEY-----)(.*?)(-----END [A-Z ]*PRIVATE KEY-----|\z))";

}  // namespace

#undef BV_ASCII_BOUNDARY

Result<Regex> compile_builtin_pattern(std::string_view pattern, std::string_view message) {
  Result<Regex> r = Regex::compile(pattern);
  if (!r) return fail(fmt::format("{}: {}", message, r.error()));
  return r;
}

Result<std::vector<Regex>> compile_builtin_patterns(std::span<const std::string_view> patterns,
                                                    std::string_view message) {
  std::vector<Regex> out;
  out.reserve(patterns.size());
  for (std::string_view p : patterns) {
    Result<Regex> r = compile_builtin_pattern(p, message);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

const Regex& role_marker_pattern() {
  return built_once("ROLE_MARKER_PATTERN", [] { return compile_builtin_pattern(kRoleMarker); });
}
const Regex& definition_line_pattern() {
  return built_once("DEFINITION_LINE_PATTERN", [] { return compile_builtin_pattern(kDefinitionLine, kStaticRegex); });
}
const Regex& possessive_question_pattern() {
  return built_once("POSSESSIVE_QUESTION_PATTERN", [] { return compile_builtin_pattern(kPossessiveQuestion); });
}
const Regex& role_relation_pattern() {
  return built_once("ROLE_RELATION_PATTERN", [] { return compile_builtin_pattern(kRoleRelation); });
}
const Regex& role_question_pattern() {
  return built_once("ROLE_QUESTION_PATTERN", [] { return compile_builtin_pattern(kRoleQuestion); });
}
const Regex& supersession_pattern() {
  return built_once("SUPERSESSION_PATTERN", [] { return compile_builtin_pattern(kSupersession); });
}
const Regex& past_reference_pattern() {
  return built_once("PAST_REFERENCE_PATTERN", [] { return compile_builtin_pattern(kPastReference); });
}
const Regex& earlier_version_pattern() {
  return built_once("EARLIER_VERSION_PATTERN", [] { return compile_builtin_pattern(kEarlierVersion); });
}
const Regex& outdated_statement_pattern() {
  return built_once("OUTDATED_STATEMENT_PATTERN", [] { return compile_builtin_pattern(kOutdatedStatement); });
}
const Regex& html_tag_pattern() {
  return built_once("HTML_TAG_PATTERN", [] { return compile_builtin_pattern(kHtmlTag, kStaticRegex); });
}
const std::vector<Regex>& comparison_pair_patterns() {
  return built_once("COMPARISON_PAIR_PATTERNS", [] { return compile_builtin_patterns(kComparisonPair); });
}
const std::vector<Regex>& comparison_question_patterns() {
  return built_once("COMPARISON_QUESTION_PATTERNS", [] { return compile_builtin_patterns(kComparisonQuestion); });
}
const Regex& private_key_block_pattern() {
  return built_once("PRIVATE_KEY_BLOCK_PATTERN", [] { return compile_builtin_pattern(kPrivateKeyBlock); });
}

}  // namespace bv::core_algo
