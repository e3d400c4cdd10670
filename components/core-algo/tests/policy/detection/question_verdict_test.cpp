/*
 * Runs the complete question detector on whole utterances and compares its verdict with the
 * expected one. The tables are grouped by the kind of rule that should decide: small talk, meeting
 * openers, question marks, acknowledgements, opening words, statements and Japanese text. Many
 * rows sit next to a variant that gets another verdict, which also pins the order in which rules
 * win over one another. A final test sends generated text through the same entry point to show
 * that odd input still yields a verdict in range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "core-algo/policy/detection/question_verdict.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

constexpr auto Q = QuestionVerdict::LikelyQuestion;
constexpr auto N = QuestionVerdict::LikelyNotQuestion;
constexpr auto U = QuestionVerdict::Uncertain;

struct VerdictCase {
  const char* text;
  QuestionVerdict want;
};

void expect_verdicts(std::initializer_list<VerdictCase> cases) {
  // Both sides are cast to int so that a mismatch prints as two readable numbers. EXPECT_EQ lets
  // the remaining rows run after a failure.
  for (const VerdictCase& c : cases)
    EXPECT_EQ(static_cast<int>(detect_question(c.text)), static_cast<int>(c.want)) << "text: «" << c.text << "»";
}

TEST(DetectionVerdict, EmptyAndPlain) {
  // The three bytes are the UTF-8 form of U+3000, the ideographic space, so a text of only that
  // character counts as empty.
  expect_verdicts({{"", N}, {"   \t\n ", N}, {"\xE3\x80\x80", N}, {"hello", U}});
}

TEST(DetectionVerdict, Chatter) {
  // "Give me a second." alone is a question, but after "Can you hear me?" it is part of the
  // chatter. "Is the screen ok?" needs "on your side" to become chatter. The long row has fourteen
  // words, over the limit of ten.
  expect_verdicts({
      {"Can you hear me?", N},
      {"Are you there?", N},
      {"Is my mic working?", N},
      {"Did we lose you? Your mic is on mute.", Q},
      {"Is the screen ok on your side?", N},
      {"Is my mic working for everyone?", N},
      {"Is the screen ok?", Q},
      {"Can you hear me? Give me a second.", N},
      {"Can you hear me? Give us a minute please.", N},
      {"Can you hear me? Explain the design.", Q},
      {"Give me a second.", Q},
      // A question word, or more than ten words after the fillers, is never chatter.
      {"Can you hear me? What is a mutex?", Q},
      {"Can you hear me now if I speak a bit louder into this thing?", Q},
      {"Okay, hey, can you hear me?", N},
  });
}

TEST(DetectionVerdict, ConversationMeta) {
  // An opener counts only when little follows it: "with the design" turns "shall we start" into a
  // real question.
  expect_verdicts({
      {"Okay, shall we start?", N},
      {"Thanks. Shall we get started now?", N},
      {"Perfect, thank you. Should I share my screen?", N},
      {"shall we start", N},
      {"are you ready to begin", N},
      {"Great, shall we start with the design?", Q},
      {"okay cool", U},
  });
}

TEST(DetectionVerdict, QuestionMarksAndTags) {
  // A closing tag such as "why not?" is ignored when at least four words stand before it. "We
  // should use Postgres" has four, so the verdict is N; "You use Postgres" has three, so it is Q.
  // An answer opening with "Because" or "Just because" cancels the question before it, but "Well,
  // because" does not.
  expect_verdicts({
      {"What is a hash map?", Q},
      {"We should use Postgres, why not?", N},
      {"You use Postgres, you know?", Q},
      // Only the last sentence of the head counts towards the four words.
      {"Okay. We shard the table by user, why not?", N},
      {"We shard the table by user. Use it, why not?", Q},
      {"What is X? Okay.", Q},
      {"What is X? Okay. Thanks.", Q},
      {"Is it done? yeah ok", Q},
      {"I use it, right? ok", Q},
      // "you know" and "i mean" before the mark are not inner questions.
      {"I use it, you know? ok", U},
      {"We use it. I mean? yeah", U},
      {"Why? Because it is faster.", N},
      {"Why do we use it? Just because it scales.", N},
      {"Why do we use it? Well, because it scales.", Q},
      {"So did I answer that? Yeah, I think I did.", N},
  });
}

TEST(DetectionVerdict, Acknowledgements) {
  // The whole text has to be the acknowledgement: one more word, as in "Got it now", leaves it
  // uncertain.
  expect_verdicts({{"Yeah", N}, {"Got it.", N}, {"thank you!", N}, {"Makes sense!!", N}, {"Got it now", U}});
}

TEST(DetectionVerdict, FirstWordAndCueRules) {
  // No row has a question mark, so the wording alone must carry the verdict.
  expect_verdicts({
      {"Explain the CAP theorem", Q},
      {"Reverse a linked list", Q},
      {"Right a function that reverses a list", Q},
      {"Tell me how you did it", Q},
      {"Let's say you have a queue", Q},
      {"I'm curious how you did it", Q},
      {"Redis vs Memcached", Q},
      {"Is it raining", Q},
      {"Was based on Kafka", U},
      {"if you know what is the answer then say it", Q},
      {"So, what's the plan", Q},
      {"Okay so do it's tests pass", U},
      {"so walk me through it", Q},
      {"i will you describe the system", Q},
  });
}

TEST(DetectionVerdict, Statements) {
  // The question mark in "a cache? and more" weakens a sure statement to U.
  expect_verdicts({
      {"I worked on the backend.", N},
      {"What I did was build a cache", N},
      {"So, is", N},
      {"the weather is nice", U},
      {"Um, so, yeah", U},
      {"What I did was build a cache? and more", U},
      {"We finished the project", N},
  });
}

TEST(DetectionVerdict, JapaneseGoesFirst) {
  // These verdicts match the Japanese detector's own results for the same texts: 0 becomes Q, 1
  // becomes N and 2 becomes U.
  expect_verdicts({
      {"これは何？", Q},
      {"田中と申します", N},
      {"これは何", U},
      {"  教えてください  ", Q},
  });
}

// Random text over a mix of scripts, punctuation, white space and ill-formed
// bytes: every input gets one of the three verdicts.
TEST(DetectionVerdict, TotalOverGeneratedText) {
  // The mix covers characters that are awkward for text code: U+0130 and U+03A3 have special
  // lower-case rules, U+1F600 takes four UTF-8 bytes, and U+200B is invisible but is not white
  // space.
  static const char32_t kAlphabet[] = {U'a',      U'I',      U'z',      U' ',      U'\t',         U'\n',     U'?',
                                       U'!',      U'.',      U',',      U';',      U':',          U'\'',     U'-',
                                       U'(',      U')',      U'0',      U'7',      U'\u00A0',     U'\u2019', U'\u2026',
                                       U'\u3000', U'\u3042', U'\u30AB', U'\u304B', U'\u306D',     U'\u4F55', U'\uFF1F',
                                       U'\u3002', U'\u00E9', U'\u0130', U'\u03A3', U'\U0001F600', U'\u0663', U'\u200B'};
  static const char* kWords[] = {"is",    "do", "you", "what",  "why",   "because", "so", "okay",
                                 "right", "or", "any", "ideas", "did",   "i",       "we", "vs",
                                 "tell",  "me", "how", "n't",   "isn't", "like"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated. Plain modulo
  // keeps this true across standard libraries, whose distribution classes may differ.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Between 0 and 59 picks, so empty text occurs too. The byte length can be larger, as one pick
    // may add a whole word or a multi-byte character.
    const int len = static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) {
      // Values 2 and 3 both reach the default branch, so about half of the picks come from the
      // alphabet. Words get no space of their own and may run into their neighbours.
      switch (rng() % 4) {
        case 0:
          text += kWords[rng() % std::size(kWords)];
          break;
        case 1:
          text += static_cast<char>(rng() % 256);  // often ill-formed UTF-8
          break;
        default:
          append_utf8(text, kAlphabet[rng() % std::size(kAlphabet)]);
      }
    }
    const auto v = static_cast<std::uint8_t>(detect_question(text));
    // A value such as 255, which the Japanese detector uses for text without kana, would fail
    // here. ASSERT_LE stops at the first bad text.
    ASSERT_LE(v, 2) << "text: «" << text << "»";
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
