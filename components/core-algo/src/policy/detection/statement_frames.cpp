#include "core-algo/policy/detection/statement_frames.hpp"

#include <string>
#include <vector>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

using namespace detection;

std::span<const std::string_view> after_leading_fillers(std::span<const std::string_view> words) {
  return drop_leading(words, [](std::string_view w) { return in_table<FILLER_WORDS>(w); });
}

namespace {

bool is_copula_cleft(std::span<const std::string_view> r) {
  // The clause from the third word up to the first "if" or "or".
  std::size_t end = 2;
  while (end < r.size() && r[end] != "if" && r[end] != "or") ++end;
  std::span<const std::string_view> clause = r.subspan(2, end - 2);
  if (clause.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < clause.size(); ++i)
    if ((clause[i] == "is" || clause[i] == "was") && !in_table<CLEFT_SUBJECTS>(clause[i + 1])) return true;
  return false;
}

bool contains(std::span<const std::string_view> words, std::string_view w) {
  for (std::string_view x : words)
    if (x == w) return true;
  return false;
}

}  // namespace

bool is_statement_frame(std::span<const std::string_view> words) {
  std::vector<std::string_view> s;
  for (std::size_t i : stutter_kept_indices(words)) s.push_back(words[i]);
  std::span<const std::string_view> r = drop_leading(std::span<const std::string_view>(s),
                                                     [](std::string_view w) { return in_table<STATEMENT_FILLERS>(w); });
  const std::size_t l = r.size();
  if (l == 0) return false;
  const std::string_view w = r[0];
  const std::string_view v = l > 1 ? r[1] : std::string_view{};
  if (l == 1) return in_table<QUESTION_AUXILIARIES>(w);
  if (in_table<QUESTION_AUXILIARIES>(w) && in_table<AUXILIARY_COMPLEMENTS>(v)) return true;
  if (in_table<PERFECT_MODALS>(w) && v == "have") return true;
  if (w == "what" && in_table<SUBJECT_PRONOUNS>(v) && l >= 3 && !in_table<REPORTING_VERBS>(r[2]) && is_copula_cleft(r))
    return true;
  if (w == "which" && contains(r, "than") && !contains(r, "or")) return true;
  if (l >= 5 && w == "how" && (v == "do" || v == "can" || v == "shall" || v == "should") && r[2] == "i" &&
      r[3] == "put" && (r[4] == "it" || r[4] == "this"))
    return true;
  if (w == "who" && v == "knows") return true;
  if (w == "where" && (v == "there" || v == "there's")) return true;
  return l == 3 && (w == "lets" || w == "let's") && v == "say" && r[2] == "that";
}

namespace {

bool begins_with_you(std::string_view w) { return w.starts_with("you"); }

}  // namespace

bool is_self_answered_question(std::string_view text) {
  const std::string lower = to_lowercase(text);
  const std::string_view t = lower;
  if (std::size_t k = t.rfind('?'); k != std::string_view::npos) {
    DetectionWords pre = clean_words(t.substr(0, k));
    DetectionWords post = clean_words(t.substr(k + 1));
    bool did_subject = false;
    for (std::size_t i = 0; i + 1 < pre.size(); ++i)
      if (pre[i] == "did" && (pre[i + 1] == "we" || pre[i + 1] == "i")) did_subject = true;
    if (pre.size() < 2 || !did_subject) return false;
    auto answer = drop_leading(std::span<const std::string_view>(post),
                               [](std::string_view w) { return in_table<CUE_FILLERS>(w); });
    if (answer.empty() || (answer[0] != "i" && answer[0] != "we")) return false;
    for (std::string_view w : post)
      if (begins_with_you(w)) return false;
    return true;
  }
  const std::size_t comma = t.find(',');
  if (comma == std::string_view::npos) return false;
  DetectionWords pre = leading_clean_words(t.substr(0, comma), 7);
  if (pre.size() < 3 || pre.size() > 6 || pre[0] != "what" || (pre[1] != "was" && pre[1] != "were")) return false;
  DetectionWords post = clean_words(t.substr(comma + 1));
  if (post.size() < 2 || (post[0] != "a" && post[0] != "an")) return false;
  for (std::string_view w : post)
    if (w == "or" || begins_with_you(w)) return false;
  return true;
}

}  // namespace bv::core_algo
