#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/checks/comparison_pairs.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;

TEST(ChecksComparisonPairs, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"What's the difference between TCP and UDP?", "whats the difference between tcp and udp"},
      {"  Don\xE2\x80\x99t   mix a+b, #1 and well-known!  ", "don t mix a+b #1 and well-known"},
      {"CAF\xC3\x89 \xE2\x80\x94 caf\xC3\xA9", "caf\xC3\xA9 caf\xC3\xA9"},
      {"?!...", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_comparison_text(c.in), c.out) << c.in;
}

TEST(ChecksComparisonPairs, SideWordsAndStems) {
  EXPECT_EQ(comparison_side_words("a the cat"), (Words{"cat"}));
  EXPECT_EQ(comparison_side_words("cost of living in london"), (Words{"cost", "of", "living"}));
  EXPECT_EQ(comparison_side_words("in london in summer"), (Words{"in", "london", "in", "summer"}));
  EXPECT_EQ(comparison_side_words("the"), Words{});

  struct Case {
    const char* word;
    const char* stem;
  };
  const Case stems[] = {{"boxes", "box"},   {"apples", "appl"}, {"cats", "cat"},   {"classes", "classe"},
                        {"goes", "goe"},    {"glass", "glass"}, {"apple", "apple"}, {"bus", "bus"},
                        {"UDP", "udp"},     {"Oases", "oase"},  {"uses", "use"}};
  for (const Case& c : stems) EXPECT_EQ(stem_comparison_word(c.word), c.stem) << c.word;
}

TEST(ChecksComparisonPairs, DistinguishingHead) {
  struct Case {
    Words side, other;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"cats"}, {"dogs"}, "cat"},
      {{"tcp"}, {}, "tcp"},
      {{"red", "wine"}, {"white", "wine"}, "red"},
      {{"wine", "glasses"}, {"wine"}, "glasse"},
      {{"tea"}, {"tea"}, std::nullopt},
      {{"cats"}, {"cat"}, std::nullopt},  // the stem "cat" is a word of the other side
  };
  for (const Case& c : cases) EXPECT_EQ(distinguishing_head(c.side, c.other), c.want);
}

TEST(ChecksComparisonPairs, SentenceAboutSide) {
  struct Case {
    const char* sentence;
    Words side;
    const char* head;
    bool want;
  };
  const Case cases[] = {
      {"UDP was designed for speed.", {"udp"}, "udp", false},
      {"UDP, in short, handles datagrams.", {"udp"}, "udp", true},
      {"The UDP protocol is fast.", {"udp"}, "udp", true},
      {"UDP is connectionless.", {"udp"}, "udp", true},
      {"UDP packets dropped quickly.", {"udp"}, "udp", false},  // "dropped": 5+ bytes ending in "ed"
      {"UDP one two three four five six was old.", {"udp"}, "udp", true},
      {"Cats purr.", {"cats"}, "cat", false},
      {"Dogs bark.", {"dogs"}, "dog", false},
      {"The the UDP is fast.", {"udp"}, "udp", false},  // only one article skipped
      {"red wine is sweet", {"red", "wine"}, "red", true},
      {"wine red is odd", {"red", "wine"}, "red", true},
      {"wine list and red", {"red", "wine"}, "red", false},
      {"Both are fast.", {"udp"}, "udp", false},
      {"", {"udp"}, "udp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence_is_about_side(c.sentence, c.side, c.head), c.want) << c.sentence;
}

TEST(ChecksComparisonPairs, Answer) {
  struct Case {
    const char* name;
    const char* question;
    const char* passage;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"one sentence per side", "What's the difference between TCP and UDP?",
       "TCP is connection-oriented.\nUDP is connectionless.", "TCP is connection-oriented. UDP is connectionless."},
      {"contrast sentence", "What's the difference between TCP and UDP?",
       "Networking basics.\nTCP is reliable, while UDP is not.\nUDP is fast.", "TCP is reliable, while UDP is not."},
      {"contrast led by the second side", "compare tcp with udp", "UDP is faster than TCP.",
       "UDP is faster than TCP."},
      {"marker without the other side", "compare tcp with udp", "TCP is slow, but reliable.", std::nullopt},
      {"past tense is not about the side", "What's the difference between TCP and UDP?",
       "TCP is connection-oriented.\nUDP was designed for speed.", std::nullopt},
      {"equal sides", "compare tea and tea", "Tea is hot. Tea is cold.", std::nullopt},
      {"vs pattern", "tea vs coffee", "Tea is calming. Coffee is stimulating.", "Tea is calming. Coffee is stimulating."},
      {"no pattern", "is tea better than coffee", "Tea is calming. Coffee is stimulating.", std::nullopt},
      {"how does differ", "How does Python differ from Java?",
       "Java is compiled to bytecode.\nPython is interpreted.", "Java is compiled to bytecode. Python is interpreted."},
      {"headings and table rows make no sentences", "difference between tcp and udp",
       "# TCP\n| TCP | UDP |\n## UDP", std::nullopt},
      {"too far apart", "difference between tcp and udp",
       "TCP is old. Filler one. Filler two. Filler three. UDP is new.", std::nullopt},
      {"side words before in", "difference between cost of living in london and cost of living in paris",
       "Cost is high.", std::nullopt},  // equal sides after the cut
      {"crlf lines", "difference between tcp and udp", "TCP is reliable.\r\nUDP is not.\r\n",
       "TCP is reliable. UDP is not."},
      {"empty passage", "difference between tcp and udp", "", std::nullopt},
      {"not a comparison", "what is tcp", "TCP is reliable. UDP is not.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(comparison_pair_answer(c.question, c.passage), c.want) << c.name;
}

// With A = [3] and B = [1, 5], both pairs are two apart; the lower position
// decides, and the earlier sentence comes first.
TEST(ChecksComparisonPairs, PairSelection) {
  const char* passage =
      "Intro here. UDP is light. Filler text. TCP is heavy. Filler again. UDP is quick.";
  EXPECT_EQ(comparison_pair_answer("difference between tcp and udp", passage), "UDP is light. TCP is heavy.");
  // A sentence about both sides never pairs with itself.
  EXPECT_EQ(comparison_pair_answer("difference between red wine and wine", "Red wine is rich."), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
