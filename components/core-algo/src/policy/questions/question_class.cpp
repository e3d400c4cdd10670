/*
 * Sorts a question into a QuestionClass by trying regular expressions in a fixed order, where the
 * first hit decides and plain explanation is the fallback. Most tests run on a lower-cased copy,
 * while the constant-name tests and the word count use the text as typed, so both forms travel
 * together. The other predicates reuse the same patterns or the shared negation scan to answer
 * narrower questions about one text. The local answer confidence puts a numeric score first and
 * looks at the wording when the score falls below both thresholds.
 */
#include "core-algo/policy/questions/question_class.hpp"

#include <array>
#include <string>
#include <vector>

#include "base/built_once.hpp"
#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {

using Sv = std::string_view;

// An ASCII word boundary and an ASCII word character.
#define BV_QB "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))"
#define BV_QW "[A-Za-z0-9_]"

// Each value is an index into kPatterns and into the compiled list, so a new entry must be added
// at the same position in both this enum and the array. kPatternCount must stay last because it
// sizes the array.
enum Pattern : std::size_t {
  kArchitecture,
  kComparison,
  kCompound,
  kLocationVerb,
  kCodeNoun,
  kWhereComputed,
  kWhichFunction,
  kConfigWords,
  kConstantName,
  kConstantNameDigit,
  kMean,
  kWhatDoesItMean,
  kDefine,
  kExplanation,
  kCodeReasoning,
  kFactoidWords,
  kOwnContext,
  kPatternCount,
};

// Lower-case patterns expect lower-cased input; the two constant-name patterns need capitals and
// must be given the original text. The compound pattern wants a word character before its "and",
// so a question that merely opens with "and why ..." does not count as compound.
constexpr std::array<Sv, kPatternCount> kPatterns = {
    BV_QB "(architecture|system design|trade-?offs?|scal(e|ability)|design a system|high.level design|debug|fix "
          "(this|the) (bug|error)|why (is|are) .+ (broken|failing|not working))" BV_QB,
    BV_QB "(compare|combine|synthesi[sz]e|across|both .+ and|relationship between)" BV_QB,
    "\\w.*" BV_QB "and (who|what|when|where|which|how|why) \\w",
    BV_QB "(where|find|show me)" BV_QB,
    BV_QB "(implement" BV_QW "*|defined|declared|located|function|class|module|method)" BV_QB,
    BV_QB "where (is|are|does|do)" BV_QB ".*" BV_QB "(computed|calculated|parsed|handled|generated|called|triggered)" BV_QB,
    BV_QB "(which|what) (function|method|class|module)" BV_QB,
    BV_QB "(config" BV_QW "*|setting|env(?:ironment)? variable|default|flag|port|limit|timeout|value)" BV_QB,
    BV_QB "[A-Z][A-Z0-9_]{2,}" BV_QB,
    BV_QB "[A-Z][A-Z0-9]*[_0-9][A-Z0-9_]*" BV_QB,
    BV_QB "mean" BV_QB,
    BV_QB "what (does|do)" BV_QB ".*" BV_QB "mean" BV_QB,
    BV_QB "define" BV_QB,
    BV_QB "(why|how does|how do|explain|what happens when)" BV_QB,
    BV_QB "(what (does|do|did) .+ do|how (would|could|should|can|do) (i|you|we) (improve|refactor|optimi[sz]e|simplify|"
          "speed up)|(improve|refactor|optimi[sz]e|simplify) (this|the|it)|(time|space) complexity|big[- ]?o|walk (me "
          ")?through)" BV_QB,
    BV_QB "(what|when|who|where|which|how many|how much|how long|how often|how old)" BV_QB,
    BV_QB "(our|my|this (codebase|project|repo|repository|system|api|service)|the company'?s)" BV_QB,
};

const std::vector<Regex>& patterns() {
  return built_once("QUESTION_CLASS_PATTERNS", [] { return compile_builtin_patterns(kPatterns); });
}

bool matches(Pattern p, Sv text) { return patterns()[p].is_match(text); }

// Expects text that is already lower-cased. Words are runs of letters and digits, so "nothing" is
// not taken for "no". An apostrophe splits "don't" into "don" and "t", neither of which is a
// negation, which is why "n't" is searched for separately.
bool change_marker_lower(const std::string& lower) {
  std::string word;
  auto negation = [](Sv w) { return w == "no" || w == "nt" || w == "not" || w == "never" || w == "without"; };
  bool found = false;
  for_each_char(lower, [&](char32_t c, std::size_t at, std::size_t len) {
    if (is_letter_or_digit(c)) {
      word.append(lower, at, len);
    } else {
      if (negation(word)) found = true;
      word.clear();
    }
  });
  // The last word has no separator after it, so the callback never tested it.
  if (negation(word)) found = true;
  return found || lower.find("n't") != std::string::npos || lower.find("no longer") != std::string::npos;
}

// The order of the tests is the rule here: moving one changes the class of questions that match
// several patterns. Both arguments must hold the same question, as typed and lower-cased.
QuestionClass classify(Sv question, const std::string& lower) {
  if (matches(kArchitecture, lower)) return QuestionClass::Architecture;
  if (matches(kComparison, lower)) return QuestionClass::Synthesis;
  // Tested before the compound pattern, so a two-part question containing "not" becomes
  // Explanation rather than Synthesis.
  if (change_marker_lower(lower)) return QuestionClass::Explanation;
  if (matches(kCompound, lower)) return QuestionClass::Synthesis;
  if (matches(kLocationVerb, lower) && matches(kCodeNoun, lower)) return QuestionClass::CodeLocation;
  if (matches(kWhereComputed, lower) || matches(kWhichFunction, lower)) return QuestionClass::CodeLocation;
  // A config word is enough by itself. A name in capitals counts unless "mean" appears, and a name
  // with no digit or underscore also gives way to explanation wording. "What is MAX_RETRIES?" is a
  // ConfigLookup, while "Why does HTTP retry?" falls through to Explanation.
  if (matches(kConfigWords, lower) ||
      (matches(kConstantName, question) && !matches(kMean, lower) &&
       (matches(kConstantNameDigit, question) || !matches(kExplanation, lower))))
    return QuestionClass::ConfigLookup;
  if (matches(kWhatDoesItMean, lower) || matches(kDefine, lower)) return QuestionClass::Definition;
  if (matches(kExplanation, lower)) return QuestionClass::Explanation;
  // From 13 words on, a question is no longer treated as a factoid even if it contains "what" or
  // "when".
  if (raw_words(question).size() > 12) return QuestionClass::Explanation;
  if (matches(kFactoidWords, lower)) return QuestionClass::Factoid;
  return QuestionClass::Explanation;
}

}  // namespace

QuestionClass classify_question(Sv question) { return classify(question, to_lowercase(question)); }

bool is_compound_question(Sv question) { return matches(kCompound, to_lowercase(question)); }

bool mentions_own_context(Sv question) { return matches(kOwnContext, to_lowercase(question)); }

bool has_change_over_time_marker(Sv question) { return change_marker_lower(to_lowercase(question)); }

bool is_reasoning_heavy(Sv question) {
  const std::string lower = to_lowercase(question);
  const QuestionClass c = classify(question, lower);
  if (c == QuestionClass::Explanation || c == QuestionClass::Synthesis || c == QuestionClass::Architecture) return true;
  return matches(kExplanation, lower) || matches(kCodeReasoning, lower);
}

bool has_negation_marker(Sv text) {
  static constexpr std::array<Sv, 5> kNegationWords = {"no", "nt", "not", "never", "without"};
  const std::string lower = to_lowercase(text);
  if (lower.find("n't") != std::string::npos || lower.find("no longer") != std::string::npos) return true;
  for (const std::string& w : alphanumeric_words(lower))
    if (detection::in_table(kNegationWords, w)) return true;
  return false;
}

// Looks at the first two words at most. "Since" or "given" decides alone, whereas "now" needs
// "that" and "why" needs one of the listed followers, so "why not" is no cue. The second read
// continues from the position left by the first.
bool starts_with_explanatory_cue(Sv text) {
  static constexpr std::array<Sv, 8> kWhyFollowers = {"do", "is", "did", "are", "was", "does", "were", "must"};
  std::size_t pos = 0;
  const Sv first_raw = next_raw_word(text, pos);
  if (first_raw.empty()) return false;
  const std::string first = to_lowercase(trim_to_alnum(first_raw));
  if (first == "since" || first == "given") return true;
  const Sv second_raw = next_raw_word(text, pos);
  if (second_raw.empty()) return false;
  const std::string second = to_lowercase(trim_to_alnum(second_raw));
  return (first == "now" && second == "that") || (first == "why" && detection::in_table(kWhyFollowers, second));
}

// Assumes high is not below low. With thresholds 0.8 and 0.5, a score of 0.6 is Partial. At 0.2, a
// question without own-context words is General; with them it is Partial if it opens with an
// explanatory cue, otherwise Weak. A score of zero cannot be lifted by the cue.
LocalAnswerConfidence local_answer_confidence(Sv question, ConfidenceThresholds thresholds, double score) {
  if (score >= thresholds.high) return LocalAnswerConfidence::Strong;
  if (score >= thresholds.low) return LocalAnswerConfidence::Partial;
  if (!mentions_own_context(question)) return LocalAnswerConfidence::General;
  if (score > 0.0 && starts_with_explanatory_cue(question)) return LocalAnswerConfidence::Partial;
  return LocalAnswerConfidence::Weak;
}

}  // namespace bv::core_algo
