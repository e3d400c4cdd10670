/*
 * Checks the steps that take stored records to answer material: scoring a question against earlier
 * turns, choosing a clause of a sentence, building the display line, joining scores to details,
 * and mapping helpers over texts. Several functions under test take their decisions as callables,
 * so the tests pass small lambdas with fixed answers. Some of these lambdas log their calls in a
 * captured local, which lets a test pin which decision was asked, with what arguments and in what
 * order. Cosine results are compared for exact equality, with one tolerance check beside them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core-algo/words/record_steps.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// The matching templates are instantiated with this type, so it carries what they read from a
// turn: the embedding to score, the text handed to the contrast predicate, and the id reported for
// the best match.
struct Turn {
  std::vector<float> embedding;
  std::string text;
  std::string correlation_id;
};

// Rejects no pair, so the scores alone decide which turns match.
auto never_contrasting = [](std::string_view, std::string_view) { return false; };

TEST(WordsRecordSteps, EmbeddingCosine) {
  std::vector<float> q(384, 0.0f);
  q[0] = 1.0f;
  q[1] = 2.0f;
  q[383] = 2.0f;  // counts in the question's norm although the turn is shorter
  const std::vector<float> e = {3.0f, 4.0f, 0.0f};
  // The dot product is 3 + 8 = 11. The question's norm is sqrt(1 + 4 + 4) = 3 and the turn's is
  // sqrt(9 + 16) = 5, which gives 11/15, about 0.733.
  float dot = 1.0f * 3.0f + 2.0f * 4.0f;
  float want = dot / (std::sqrt(9.0f) * std::sqrt(25.0f));
  // The expected value is computed in float and widened last; sums kept in double could end in
  // different bits and fail this exact comparison.
  EXPECT_EQ(embedding_cosine(q, e), static_cast<double>(want));
  EXPECT_NEAR(embedding_cosine(q, e), 11.0 / 15.0, 1e-6);

  // The turn longer than the question: products over the question's length,
  // the turn's norm over all of it.
  const std::vector<float> shortq = {1.0f};
  // One product of 1 over norms 1 and 2 gives 0.5. Cutting the turn's norm to the question's
  // length would give 1.0 instead.
  const std::vector<float> longe = {1.0f, 1.0f, 1.0f, 1.0f};
  EXPECT_EQ(embedding_cosine(shortq, longe), static_cast<double>(1.0f / (1.0f * 2.0f)));

  // An empty or all-zero vector has norm 0, and dividing by it would give NaN; the expected result
  // is a plain 0.0.
  EXPECT_EQ(embedding_cosine(q, {}), 0.0);
  EXPECT_EQ(embedding_cosine(q, std::vector<float>(384, 0.0f)), 0.0);
  EXPECT_EQ(embedding_cosine({}, e), 0.0);
}

// Single-precision sums in element order, one after another: the fused loop
// must give the very same bits, or a threshold comparison could flip.
TEST(WordsRecordSteps, EmbeddingCosineKeepsTheOrderOfEachSum) {
  // A fixed seed repeats the same values from run to run, so a failure can be reproduced.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Covers equal lengths, a shorter turn and a shorter question. 17 is not a multiple of 4 or 8,
  // so a loop working in blocks would have a remainder to handle.
  for (auto [nq, ne] : {std::pair{384, 384}, {384, 200}, {17, 384}}) {
    std::vector<float> q(nq), e(ne);
    for (float& v : q) v = value(gen);
    for (float& v : e) v = value(gen);
    float dot = 0.0f, sq = 0.0f, se = 0.0f;
    // The products stop at the shorter length while both norms run to their own end: with 384 and
    // 200 there are 200 products but 384 squares for the question.
    for (int i = 0; i < std::min(nq, ne); ++i) dot += q[i] * e[i];
    for (float v : q) sq += v * v;
    for (float v : e) se += v * v;
    EXPECT_EQ(embedding_cosine(q, e), static_cast<double>(dot / (std::sqrt(sq) * std::sqrt(se)))) << nq << " " << ne;
  }
}

TEST(WordsRecordSteps, EarlierTurnMatches) {
  // Against the question (1, 0), t1 and t6 score 1.0, since 2 / (1 * 2) = 1. The empty t2 and the
  // zero t3 score 0 and t4 scores -1, so these three drop out. t5 scores 1.0 too and is removed by
  // the predicate.
  const std::vector<Turn> turns = {
      {{1.0f, 0.0f}, "first", "t1"},  {{}, "empty", "t2"},          {{0.0f, 0.0f}, "zeros", "t3"},
      {{-1.0f, 0.0f}, "opposite", "t4"}, {{1.0f, 0.0f}, "contrast", "t5"}, {{2.0f, 0.0f}, "same best", "t6"},
  };
  const std::vector<float> q = {1.0f, 0.0f};
  std::vector<std::pair<std::string, std::string>> asked;
  auto contrasting = [&](std::string_view earlier, std::string_view question) {
    asked.emplace_back(earlier, question);
    return earlier == "contrast";
  };
  auto matches = earlier_turn_matches<Turn>(turns, q, "new question", contrasting);
  ASSERT_EQ(matches.size(), 2u);
  // Compared by address: a match points into the caller's list, so that list must outlive the
  // matches and must not reallocate meanwhile.
  EXPECT_EQ(matches[0].second, &turns[0]);
  EXPECT_EQ(matches[1].second, &turns[5]);
  EXPECT_EQ(matches[0].first, 1.0);
  // Pins the argument order, earlier text first and question second; the predicate above would
  // stop rejecting t5 if they were swapped.
  EXPECT_EQ(asked.front(), (std::pair<std::string, std::string>{"first", "new question"}));

  // Ties keep the earlier turn; the contrasting repeat is never best.
  BestTurnMatch best = best_earlier_turn_match<Turn>(turns, q, "new question", contrasting);
  EXPECT_EQ(best, (BestTurnMatch{1.0, "t1"}));

  // One turn scores -1 and the other has no embedding, so nothing matches and the best match stays
  // default-constructed.
  const std::vector<Turn> weak = {{{-1.0f}, "a", "w1"}, {{}, "b", "w2"}};
  EXPECT_EQ(best_earlier_turn_match<Turn>(weak, std::vector<float>{1.0f}, "q", never_contrasting), BestTurnMatch{});
  EXPECT_TRUE(earlier_turn_matches<Turn>(weak, std::vector<float>{1.0f}, "q", never_contrasting).empty());
}

// Builds sentences that differ in their clauses alone. The companion text is unlike the sentence
// text, so a test can tell which of the two was passed on.
WorkingSentence sentence(std::optional<std::string> first, std::optional<std::string> second) {
  // The offsets agree with the text: it is 22 characters long, and 4 + 22 = 26.
  WorkingSentence s = working_sentence_from_span(SentenceSpan{"c1", "Use Redis, it is fast.", 4, 26, 2});
  s.companion_text = "companion";
  s.first_clause = std::move(first);
  s.second_clause = std::move(second);
  return s;
}

TEST(WordsRecordSteps, WorkingSentenceAndClauseChoice) {
  WorkingSentence fresh = working_sentence_from_span(SentenceSpan{"c1", "Text.", 1, 6, 3});
  // The span's five values are carried over unchanged; the companion text starts empty and both
  // clauses start unset.
  EXPECT_EQ(fresh, (WorkingSentence{"c1", "Text.", 1, 6, 3, "", std::nullopt, std::nullopt}));

  // Shared log of the three clause tests below; its order shows which test ran first and where the
  // choice stopped.
  std::vector<std::string> calls;
  // The log is captured by reference and must outlive the returned tests. The answers are captured
  // by value, because these parameters are gone once this lambda returns.
  auto tests_with = [&](bool terms_ok, bool question_ok, bool first_ok) {
    return ClauseTests{
        [&calls, terms_ok](const WordSet&, std::string_view, std::string_view companion) {
          // Logging the argument proves that the terms are tested against the companion text and
          // not the sentence itself.
          calls.push_back("terms:" + std::string(companion));
          return terms_ok;
        },
        [&calls, question_ok](std::string_view, std::string_view, std::string_view) {
          calls.push_back("question");
          return question_ok;
        },
        [&calls, first_ok](std::string_view, std::string_view) {
          calls.push_back("first");
          return first_ok;
        }};
  };
  const WordSet terms = {"redis"};
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool terms_ok, question_ok, first_ok;
    std::optional<std::string_view> want;
    std::vector<std::string> want_calls;
  };
  // The second clause is tried first, by terms and then by question, and a yes ends the search.
  // The first clause is tested after both say no, or at once when there is no second clause.
  // Without clauses no test runs, even though all three would say yes.
  const Case cases[] = {
      {"second by terms", "Use Redis", "it is fast", true, false, false, "it is fast", {"terms:companion"}},
      {"second by question", "Use Redis", "it is fast", false, true, false, "it is fast",
       {"terms:companion", "question"}},
      {"first", "Use Redis", "it is fast", false, false, true, "Use Redis", {"terms:companion", "question", "first"}},
      {"none", "Use Redis", std::nullopt, false, false, false, std::nullopt, {"first"}},
      {"no clauses", std::nullopt, std::nullopt, true, true, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The log is shared by all cases, so leftovers from the previous one would break the
    // comparison below.
    calls.clear();
    WorkingSentence s = sentence(c.first, c.second);
    EXPECT_EQ(choose_answer_clause(s, "q", terms, tests_with(c.terms_ok, c.question_ok, c.first_ok)), c.want)
        << c.name;
    EXPECT_EQ(calls, c.want_calls) << c.name;
  }
}

TEST(WordsRecordSteps, SentenceWordSets) {
  std::vector<WorkingSentence> s = {working_sentence_from_span(SentenceSpan{"a", "Redis, redis and Kafka", 0, 0, 0}),
                                    working_sentence_from_span(SentenceSpan{"a", "", 0, 0, 1})};
  // Words are lowercased and the repeated "redis" merges into one entry. The empty sentence still
  // yields an empty set, which keeps set i in line with sentence i.
  EXPECT_EQ(sentence_word_sets(s), (std::vector<WordSet>{{"redis", "and", "kafka"}, {}}));
}

TEST(WordsRecordSteps, MapSentenceRecords) {
  std::vector<WorkingSentence> sentences = {sentence("Use Redis", "it is fast"), sentence("Use Redis", std::nullopt),
                                            sentence(std::nullopt, std::nullopt)};
  // The lead-ins and prefixes run parallel to the sentences and are read at the same index.
  const std::vector<std::optional<std::string_view>> lead_ins = {"it is fast", "Caching:", std::nullopt};
  // Index 0 has both a lead-in and a prefix; the display expected there shows that the lead-in
  // wins.
  const std::vector<std::optional<std::string>> prefixes = {"ignored", std::nullopt, std::nullopt};
  std::vector<std::string> fallback_calls;
  // Returns a fixed marker and logs its arguments, with "-" for a missing first clause, so a test
  // sees both that it ran and what it received.
  FallbackDisplay fallback = [&](std::string_view text, std::optional<std::string_view> first, std::string_view q) {
    fallback_calls.push_back(std::string(text) + "|" + std::string(first.value_or("-")) + "|" + std::string(q));
    return std::string("fallback");
  };

  // A lead-in equal to the second clause: display starts with it, no lead-in kept, flag set.
  CandidateSentence c0 = map_sentence_records(0, 0.5, sentences, lead_ins, prefixes, "q", fallback);
  EXPECT_EQ(c0, (CandidateSentence{"c1", "Use Redis, it is fast.", 4, 26, 2, "it is fast Use Redis, it is fast.",
                                   std::nullopt, 0.5, true}));
  // This sentence has no second clause for the lead-in to repeat, so the lead-in is kept in its
  // own field as well as in the display.
  CandidateSentence c1 = map_sentence_records(1, 0.0, sentences, lead_ins, prefixes, "q", fallback);
  EXPECT_EQ(c1.display, "Caching: Use Redis, it is fast.");
  EXPECT_EQ(c1.lead_in, "Caching:");
  EXPECT_TRUE(c1.has_lead_in);

  // Without a lead-in, the prefix is what goes before the sentence text.
  std::vector<std::optional<std::string>> with_prefix = {std::nullopt, std::nullopt, "Step 2:"};
  EXPECT_EQ(map_sentence_records(2, 1.0, sentences, lead_ins, with_prefix, "q", fallback).display,
            "Step 2: Use Redis, it is fast.");
  // The three calls so far had a lead-in or a prefix, so the fallback must not have been
  // consulted.
  EXPECT_TRUE(fallback_calls.empty());

  // With neither lead-in nor prefix the fallback supplies the whole display. The negative score
  // passes through without being clamped.
  CandidateSentence c2 = map_sentence_records(2, -1.0, sentences, lead_ins, prefixes, "q", fallback);
  EXPECT_EQ(c2.display, "fallback");
  EXPECT_FALSE(c2.has_lead_in);
  EXPECT_EQ(c2.lexical_score, -1.0);
  EXPECT_EQ(fallback_calls, (std::vector<std::string>{"Use Redis, it is fast.|-|q"}));
}

TEST(WordsRecordSteps, JoinFusedScores) {
  // The scores decide which keys appear: "b" has no details and gets an empty list, while "c" has
  // details but no score and gets no entry.
  std::unordered_map<std::string, double> scores = {{"b", 0.5}, {"a", 0.7}, {"B", 0.1}, {"\xC3\xA9", 0.2}};
  std::unordered_map<std::string, std::vector<std::string>> details = {{"a", {"x"}}, {"c", {"y"}}};
  auto joined = join_fused_scores(std::move(scores), details);
  using E = FusedEntry<std::string>;
  // Byte order: capitals before lower case, bytes above 0x7F last.
  EXPECT_EQ(joined, (std::vector<E>{{"B", {}, 0.1}, {"a", {"x"}, 0.7}, {"b", {}, 0.5}, {"\xC3\xA9", {}, 0.2}}));
  // The join moves matched details out of the caller's map: "a" is gone afterwards and the
  // unmatched "c" remains.
  EXPECT_EQ(details, (std::unordered_map<std::string, std::vector<std::string>>{{"c", {"y"}}}));

  // An ordered map is accepted as well. Without scores the result is empty although details still
  // holds "c".
  std::map<std::string, double> none;
  EXPECT_TRUE(join_fused_scores(none, details).empty());
}

TEST(WordsRecordSteps, StemWordSets) {
  // The first three words share the stem "cach" and collapse into one entry, so five words become
  // three. The empty set keeps its place.
  const std::vector<WordSet> sets = {{"caches", "cached", "cache", "queue", "uses"}, {}};
  EXPECT_EQ(stem_word_sets(sets), (std::vector<WordSet>{{"cach", "queu", "uses"}, {}}));
}

TEST(WordsRecordSteps, PerTextMappings) {
  const std::vector<std::string_view> texts = {"fast but slow", "", "higher"};
  // Splits at single spaces; an empty text skips the loop and yields no terms.
  auto terms_of = [](std::string_view t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < t.size()) {
      std::size_t sp = t.find(' ', start);
      out.emplace_back(t.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    return out;
  };
  const std::map<std::string, int> context = {{"fast", 1}, {"slow", 2}, {"higher", 3}};
  // A term without an entry gives no value and is left out of the result: "but" vanishes, so the
  // first text yields 1 and 2.
  auto match = [](const std::map<std::string, int>& ctx, const std::string& term) -> std::optional<int> {
    auto it = ctx.find(term);
    if (it == ctx.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(contrast_term_matches_per_text(texts, context, terms_of, match),
            (std::vector<std::vector<int>>{{1, 2}, {}, {3}}));

  const InstantAnswerPassage passages[] = {{"p1", "", "", {}, {}}, {"p2", "", "", {}, {}}};
  // Gives each passage one sentence with the full name and one with the first name alone, labelled
  // after the passage so the source of a kept sentence can be checked.
  auto sentences_of = [](const InstantAnswerPassage& p) {
    return std::vector<AnswerSentence>{{std::string(p.label), "Ada Lovelace wrote it", 0, 0, 0, {}, {}},
                                       {std::string(p.label), "Ada wrote it", 0, 0, 1, {}, {}}};
  };
  int pair_calls = 0;
  auto name_pairs = [&](std::string_view) {
    ++pair_calls;
    return std::vector<std::pair<std::string, std::string>>{{"Ada", "Lovelace"}};
  };
  // Both names must stand together with one space between them, so "Ada wrote it" does not count
  // as naming the person.
  auto mentions = [](const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view text) {
    for (const auto& [f, l] : pairs)
      if (text.find(f + " " + l) != std::string_view::npos) return true;
    return false;
  };
  // Two passages give four sentences; the two with the full name are dropped and the others stay
  // in passage order.
  auto kept = answer_sentences_not_naming(passages, "Ada Lovelace", sentences_of, name_pairs, mentions);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].label, "p1");
  EXPECT_EQ(kept[1].label, "p2");
  EXPECT_EQ(kept[1].text, "Ada wrote it");
  EXPECT_EQ(pair_calls, 4);  // once per sentence
}

TEST(WordsRecordSteps, CompileThreePatterns) {
  // The match on "xab" shows that a pattern may match anywhere in the text, and "D" shows that the
  // inline case flag is honoured.
  auto ok = compile_three_patterns({"a(b)", "c", "(?i)d"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)[0].is_match("xab"));
  EXPECT_TRUE((*ok)[2].is_match("D"));
  EXPECT_FALSE((*ok)[1].is_match("a"));
  // The unclosed group in the middle fails the whole set: the caller gets an error and not the two
  // patterns that compile.
  auto bad = compile_three_patterns({"a", "(", "c"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("static pattern compiles")) << bad.error();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
