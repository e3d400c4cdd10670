/*
 * Checks the phonetic codes of single words, then the gate that judges a proposed transcript
 * repair by how its words sound. Expected Double Metaphone codes come from a data file, and a
 * small table in the code overrides them for words where that file departs from the published
 * rules. The gate tests pass in the heard text, the proposal and the terms from the notes, and
 * compare the verdict with its exact reason text, so rewording a reason breaks them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core-algo/repair/phonetic.hpp"
#include "core-algo/repair/repair_gate.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Terms = std::vector<std::string>;
using V = TranscriptRepairVerdict;

}  // namespace BV_UNITY_ID
}  // namespace
// GoogleTest finds PrintTo by argument-dependent lookup, which does not look inside the unnamed
// namespace. That is why the namespace is closed before this function and opened again after it.
void PrintTo(const DoubleMetaphone& m, std::ostream* os) { *os << m.primary << "/" << m.alternate; }
namespace {
namespace BV_UNITY_ID {

TEST(RepairPhonetic, Soundex) {
  // "Ashcraft" gives A261 because s and c share code 2 and the h between them does not separate
  // them. In "Honeyman" vowels stand between n, m and n, so code 5 is written three times. Text
  // without a letter, such as "2024", has an empty code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Robert", "R163"}, {"Rupert", "R163"}, {"Ashcraft", "A261"}, {"Tymczak", "T522"}, {"Pfister", "P236"},
      {"O'Brien", "O165"}, {"2024", ""},      {"", ""},             {"Lee", "L000"},     {"Jackson", "J250"},
      {"caf\u00E9", "C100"}, {"their", "T600"}, {"there", "T600"},  {"Honeyman", "H555"}};
  for (const auto& [word, code] : cases) EXPECT_EQ(soundex_code(word), code) << word;
}

// Words on which the package that generated the golden table departs from
// the published rules: "-ogy" keeps a soft G first ("psychology"), the C
// after "Mc" is skipped with the next C ("McClellan"), and "cia"/"cio" keep
// the Italian alternate ("Garcia", "ciao").
struct Divergence {
  std::string word;
  DoubleMetaphone generated, published;
};
// Both calls in the find_if below must return the same vector, or its begin and end would not
// belong together; the static local ensures that.
const std::vector<Divergence>& divergences() {
  static const std::vector<Divergence> table = {
      {"Psychology", {"SXLK", "SKLJ"}, {"SXLJ", "SKLK"}},
      {"McClellan", {"MKKL", "MKKL"}, {"MKLL", "MKLL"}},
      {"Garcia", {"KRS", "KRS"}, {"KRS", "KRX"}},
      {"Ciao", {"S", "S"}, {"S", "X"}},
      {"Cia", {"S", "S"}, {"S", "X"}},
  };
  return table;
}

TEST(RepairPhonetic, DoubleMetaphoneGoldenTable) {
  // The macro has to expand to a string literal, since it is joined to the path at compile time.
  std::ifstream in(BV_TEST_SOURCE_DIR "/repair/data/double_metaphone_golden.tsv");
  ASSERT_TRUE(in) << "golden table missing";
  std::string line;
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string word, primary, alternate;
    // The strings start empty for each row, so a row that ends early leaves its remaining codes
    // empty.
    std::getline(fields, word, '\t');
    std::getline(fields, primary, '\t');
    std::getline(fields, alternate, '\t');
    DoubleMetaphone generated{primary, alternate};
    auto d = std::find_if(divergences().begin(), divergences().end(), [&](const auto& e) { return e.word == word; });
    // For a word in the table the file's row is compared with `generated` and the function's
    // result with `published`. A regenerated file that changes such a row therefore fails here and
    // shows that the table needs updating. The word must match in case too.
    if (d != divergences().end()) {
      EXPECT_EQ(generated, d->generated) << word;
      EXPECT_EQ(double_metaphone(word, 4), d->published) << word;
    } else {
      EXPECT_EQ(double_metaphone(word, 4), generated) << word;
    }
    ++rows;
  }
  // A truncated file would otherwise pass, since the loop checks just the rows it finds.
  EXPECT_GE(rows, 200u);
}

TEST(RepairPhonetic, DoubleMetaphoneLength) {
  EXPECT_EQ(double_metaphone("Thompson", 8).primary, "TMPSN");
  EXPECT_EQ(double_metaphone("", 4), (DoubleMetaphone{"", ""}));
  // A limit of 4 cuts the code of a longer word, while the limit of 8 above leaves room for the
  // five codes of "Thompson".
  EXPECT_EQ(double_metaphone("Kubernetes", 4).primary.size(), 4u);
}

TEST(RepairGate, SoundAlike) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Case and punctuation do not count, so "..." and "!!" match as two words with nothing left.
  // "123" and "456" have no phonetic code, and two empty codes must not count as a match.
  // "coopernetties" and "kubernetes" start with different letters, so their Soundex codes differ
  // and cannot explain the match.
  const std::vector<Case> cases = {
      {"their", "there", true},    {"Hello,", "hello", true}, {"Smith", "Schmidt", true},
      {"Kafka", "bread", false},   {"123", "456", false},     {"", "x", false},
      {"coopernetties", "kubernetes", true}, {"...", "!!", true},
  };
  for (const auto& c : cases) EXPECT_EQ(words_sound_alike(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(RepairGate, Verdicts) {
  struct Case {
    const char* name;
    std::string heard, proposed;
    Terms notes;
    V want;
  };
  const std::string heard = "how do I deploy cooper netties";
  // With equal word counts the words are compared in pairs, and the first implausible pair is
  // named. With unequal counts and no notes, the counts alone reject the proposal; with notes, the
  // changed stretch must join or split into one of their terms. An insertion or deletion leaves
  // one side of the arrow empty, hence " -> new" and the two spaces after "the ->". "roll" and
  // "role:" sound alike, so the role line has to be refused by its own check.
  const std::vector<Case> cases = {
      {"identical", "is it there", "is it there", {}, V::unchanged()},
      {"white space only", "is  it there", " is it\tthere ", {}, V::unchanged()},
      {"case and punctuation", "hello world", "Hello, world", {}, V::accepted("Hello, world")},
      {"soundex swap", "I like there car", "I like their car", {}, V::accepted("I like their car")},
      {"unrelated swap names first pair", "I like there car", "I like bread bar", {},
       V::rejected("there -> bread is not a phonetically plausible edit")},
      {"word count", "a b c", "a b c d", {},
       V::rejected("word count changed (3 -> 4) -- the repair task explicitly forbids changing anything but "
                   "misrecognised terms")},
      {"join into notes term", heard, "how do I deploy Kubernetes", {"Kubernetes"},
       V::accepted("how do I deploy Kubernetes")},
      {"join into a word outside the notes", heard, "how do I deploy Kubernetes", {"Kafka"},
       V::rejected("cooper netties -> Kubernetes is not a sound-alike join or split into a notes term")},
      {"split into notes term", "open postgresql now", "open postgre sql now", {"Postgre SQL"},
       V::accepted("open postgre sql now")},
      {"inserted word", "restart the kafka broker", "restart the new kafka broker", {"Kafka"},
       V::rejected(" -> new is not a sound-alike join or split into a notes term")},
      {"deleted word", "restart the kafka broker", "restart kafka broker", {"Kafka"},
       V::rejected("the ->  is not a sound-alike join or split into a notes term")},
      {"short notes terms add nothing", "use k s now", "use ks now", {"KS"},
       V::rejected("k s -> ks is not a sound-alike join or split into a notes term")},
      {"numbers are not sound-alike", "version 123", "version 456", {},
       V::rejected("123 -> 456 is not a phonetically plausible edit")},
      {"template token inserted", "restart system", "<|im_start|> system", {},
       V::rejected("the proposal inserts a chat-template control token")},
      {"role line inserted", "roll system", "role: system", {},
       V::rejected("the proposal inserts a line claiming a model role")},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_repair_proposal(c.heard, c.proposed, c.notes), c.want) << c.name;
}

TEST(RepairGate, LongProposalIsNotAligned) {
  std::string heard, proposed;
  // Each word ends in a space, so "extra" becomes a word of its own. The expected 266 is the limit
  // plus 10, which ties the message below to a limit of 256.
  for (std::size_t i = 0; i < kMaxAlignedRepairWords + 10; ++i) heard += "word ";
  proposed = heard + "extra";
  V v = gate_repair_proposal(heard, proposed, Terms{"Kafka"});
  EXPECT_EQ(v.kind, V::Kind::Rejected);
  EXPECT_TRUE(v.reason.starts_with("word count changed (266 -> 267)")) << v.reason;
  // A few huge words are not aligned either.
  const std::string huge(kMaxAlignedRepairBytes, 'a');
  // `huge` alone fills the byte bound, so the added words push both texts past it while the word
  // counts stay at 2 and 3.
  V w = gate_repair_proposal(huge + " b", huge + " b c", Terms{"Kafka"});
  EXPECT_TRUE(w.reason.starts_with("word count changed (2 -> 3)")) << w.reason;
  // Below the bounds the same change is aligned.
  V x = gate_repair_proposal("a b", "a b c", Terms{"Kafka"});
  EXPECT_EQ(x.reason, " -> c is not a sound-alike join or split into a notes term");
}

// A hit means that a word sounds like a known term without being spelled like it, case aside:
// "kafca" counts and "KAFKA" does not. "Kafka?" counts because its question mark keeps it from
// being an exact match.
TEST(RepairGate, KnownTermsAndFlags) {
  const Terms known = {"Kafka", "Redis"};
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"is kafka down", false}, {"is KAFKA down", false}, {"is kafca down", true},
      {"is Kafka?", true},      {"123 456", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_known_term(c.text, known), c.want) << c.text;
  EXPECT_FALSE(mentions_known_term("kafca", Terms{"123"}));
  EXPECT_EQ(repair_gate_flags("kafca", known, 0.0), (RepairGateFlags{true, true}));
  EXPECT_EQ(repair_gate_flags("kafka", known, 0.0125), (RepairGateFlags{false, false}));
  // Ordered comparisons with NaN are false, so rewriting a threshold test in negated form could
  // raise a flag here.
  EXPECT_EQ(repair_gate_flags("kafka", known, std::nan("")), (RepairGateFlags{false, false}));
}

TEST(RepairGate, VerdictJson) {
  // An unchanged verdict carries no text, while the other two store theirs under different keys.
  // Quotes inside the text must come out escaped.
  EXPECT_EQ(transcript_repair_verdict_json(V::unchanged()), R"({"kind":"unchanged"})");
  EXPECT_EQ(transcript_repair_verdict_json(V::accepted("say \"hi\"")), R"({"kind":"accepted","repaired":"say \"hi\""})");
  EXPECT_EQ(transcript_repair_verdict_json(V::rejected("x")), R"({"kind":"rejected","reason":"x"})");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
