#include "core-algo/policy/detection/own_statements.hpp"

#include <algorithm>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/inverted_questions.hpp"
#include "core-algo/policy/detection/word_tables.hpp"

namespace bv::core_algo {

using namespace detection;

namespace {

using Words = std::span<const std::string_view>;

bool any_word(Words w, auto pred) { return std::any_of(w.begin(), w.end(), pred); }

bool is_question_word(std::string_view w) { return in_table<QUESTION_WORDS>(w); }

// «the question i had was ...», «the question we ask is ...».
bool reports_own_question(Words rest) {
  if (any_word(rest, [](std::string_view w) { return w == "was" || w == "were"; })) return true;
  for (std::string_view w : rest) {
    if (w == "is" || w == "are") return false;
    if (w == "ask" || w == "asks") return true;
  }
  return false;
}

bool opening_flag(Words r) {
  const std::size_t b = r.size();
  if (b == 0) return false;
  const std::string_view w0 = r[0];
  const std::string_view w1 = b > 1 ? r[1] : std::string_view{};
  if (b >= 3 && w0 == "i") return true;
  if (in_table<OWN_STATEMENT_OPENERS>(w0)) return true;
  if (b >= 2 && (w0 == "in" || w0 == "at") && (w1 == "my" || w1 == "our")) return true;
  if (b >= 2 && in_table<CLAUSE_OPENERS>(w0) && in_table<OPENER_SUBJECTS>(w1)) return true;
  if (b >= 3 && w0 == "the" && (w1 == "question" || w1 == "questions") && (r[2] == "i" || r[2] == "we"))
    return reports_own_question(r.subspan(3));
  const auto qw = std::find_if(r.begin(), r.end(), is_question_word);
  const std::size_t j = static_cast<std::size_t>(qw - r.begin());
  if (qw != r.end() && j >= 2 && has_ask_cue_before(r, j)) return true;
  if (b >= 2 && w0 == "which" && (w1 == "meant" || w1 == "means")) return true;
  return is_past_wh_cleft(r) || is_past_temporal_clause(r) ||
         (is_wh_statement(r) && b >= 2 && in_table<FIRST_PERSON_SUBJECTS>(w1));
}

// «i need the report» asks for something unless a clause follows.
bool is_need_request(Words r) {
  return r.size() >= 4 && r[0] == "i" && (r[1] == "need" || r[1] == "want") && (r[2] == "the" || r[2] == "your") &&
         !any_word(r.subspan(3), [](std::string_view w) { return in_table<NEED_CLAUSE_WORDS>(w); });
}

// A later clause that opens with a request or a question («..., explain it»).
bool later_clause_asks(std::string_view text) {
  bool first = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != '.' && text[i] != ';' && text[i] != ':') continue;
    if (!first) {
      DetectionWords piece = leading_raw_words(text.substr(start, i - start), 1);
      if (!piece.empty() &&
          (in_table<REQUEST_VERBS>(piece[0]) || in_table<QUESTION_WORDS>(piece[0]) || piece[0] == "find"))
        return true;
    }
    first = false;
    start = i + 1;
  }
  return false;
}

}  // namespace

bool is_own_statement(std::string_view text, Words words) {
  std::size_t c = 0;
  while (c < words.size() && in_table<CUE_FILLERS>(words[c])) ++c;
  const Words r = words.subspan(c);
  if (is_need_request(r)) return false;
  bool e = opening_flag(r);
  if (any_word(words, [](std::string_view w) { return in_table<LISTENER_WORDS>(w); })) return false;
  if (later_clause_asks(text)) e = false;
  const std::size_t c2 = is_wh_statement(r) ? c + 1 : c;
  for (std::size_t v = c2; v < words.size(); ++v)
    if (is_question_word(words[v]) && !has_ask_cue_before(words, v)) return false;
  for (std::size_t v = std::max<std::size_t>(c2, 1); v < words.size(); ++v) {
    if (!in_table<REQUEST_VERBS>(words[v]) && words[v] != "find") continue;
    const bool led = in_table<VERB_LEAD_WORDS>(words[v - 1]) || in_table<NOUN_DETERMINERS>(words[v - 1]) ||
                     (v >= 2 && in_table<NOUN_DETERMINERS>(words[v - 2]));
    if (!led) return false;
  }
  return e;
}

bool is_wh_statement(Words r) {
  const std::size_t n = r.size();
  if (n >= 2 && is_question_word(r[0]) && in_table<CLAUSE_SUBJECTS>(r[1])) return true;
  if (n >= 3 && r[0] == "which" && r[1] == "is") return in_table<WHICH_IS_FOLLOWERS>(r[2]) || is_which_statement(r);
  if (n >= 2 && r[0] == "which" && (r[1] == "meant" || r[1] == "means")) return true;
  if (is_past_wh_cleft(r) || is_past_temporal_clause(r) || is_which_statement(r)) return true;
  if (n >= 2 && r[0] == "when" && (is_second_person_word(r[1]) || in_table<GENERIC_WHEN_SUBJECTS>(r[1]))) return true;
  return n >= 2 && r[0] == "what" && (r[1] == "a" || r[1] == "an");
}

bool is_past_wh_cleft(Words r) {
  const std::size_t n = r.size();
  if (n < 2 || !is_question_word(r[0])) return false;
  const std::size_t k = in_table<CLAUSE_SUBJECTS>(r[1]) ? 2 : 1;
  if (k >= n || !is_past_tense_verb(r[k])) return false;
  const Words t = r.subspan(k);
  const std::size_t m = t.size();
  if (m < 2) return false;
  for (std::size_t x = 1; x + 1 < m; ++x)
    if ((t[x] == "is" || t[x] == "was") && !in_table<CLEFT_STOP_OBJECTS>(t[x + 1]) &&
        (x < 2 || !in_table<CLEFT_STOP_PREDECESSORS>(t[x - 1])))
      return true;
  return false;
}

bool is_past_temporal_clause(Words r) {
  const std::size_t n = r.size();
  if (n < 4 || !in_table<TEMPORAL_OPENERS>(r[0]) || !in_table<TEMPORAL_DETERMINERS>(r[1])) return false;
  return (n >= 6 && is_past_tense_verb(r[3])) || (n >= 7 && is_past_tense_verb(r[4]));
}

bool is_which_statement(Words r) {
  if (r.size() < 3 || r[0] != "which" || !in_table<WHICH_COPULAS>(r[1]) || in_table<WHICH_STOP_COMPLEMENTS>(r[2]))
    return false;
  return !any_word(r, [](std::string_view w) {
    return (w.size() > 5 && w.ends_with("est")) || is_second_person_word(w) || in_table<COMPARISON_WORDS>(w);
  });
}

}  // namespace bv::core_algo
