/*
 * Checks the helpers that walk over words, pieces and lines, most of them trimming and filtering
 * as they go. Some return owned lower-case strings, others views into the input or feed pieces to
 * a callback, and callers must keep the viewed text alive. The cases mark where each helper draws
 * its line on length, case, digits and empty pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/text/word_iterators.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;
using Views = std::vector<std::string_view>;

TEST(TextWordIterators, TrimmedSplitPieces) {
  // A piece stays if it has at least four characters or holds a digit: `See` and `ids` go, while
  // `a1` stays. Length is counted in characters, as the accented words below show.
  EXPECT_EQ(collect_trimmed_split_pieces("See Item.x2, not ids or a1."), (Words{"item.x2", "a1"}));
  EXPECT_EQ(collect_trimmed_split_pieces("a.b ... x1 py2."), (Words{"x1", "py2"}));
  EXPECT_EQ(collect_trimmed_split_pieces("\xC3\x89t\xC3\xA9s \xC3\xA9t\xC3\xA9"), (Words{"\xC3\xA9t\xC3\xA9s"}));  // 3 characters in 5 bytes is short
}

TEST(TextWordIterators, LowercaseTrimmedWordsByKeepSet) {
  // The keep set matters just at a word's ends. The inner `&` and apostrophe of `R&D's` survive
  // under each set, while the leading `&` of `&co` needs the ampersand set. A word of dots
  // vanishes.
  const std::string in = "'Tis R&D's -fast- &co ...";
  EXPECT_EQ(lowercase_trimmed_words(in, KeepSet::None), (Words{"tis", "r&d's", "fast", "co"}));
  EXPECT_EQ(lowercase_trimmed_words(in, KeepSet::Apostrophe), (Words{"'tis", "r&d's", "fast", "co"}));
  EXPECT_EQ(lowercase_trimmed_words(in, KeepSet::Ampersand), (Words{"tis", "r&d's", "fast", "&co"}));
  EXPECT_EQ(lowercase_trimmed_words(in, KeepSet::HyphenApostrophe), (Words{"'tis", "r&d's", "-fast-", "co"}));
}

TEST(TextWordIterators, FirstAcronymWord) {
  struct Case {
    std::string in;
    std::optional<std::string_view> want;
  };
  // The whole trimmed word must be capital letters of a fitting length: `I` is too short and
  // `ABCDEF` too long, so `AI` wins. A possessive ending or a digit disqualifies the word.
  const Case cases[] = {{"Is the (API) up?", "API"}, {"I ABCDEF then AI", "AI"}, {"NASA's plan", std::nullopt},
                        {"", std::nullopt},          {"HTTP2 no", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(first_acronym_word(c.in), c.want) << c.in;
}

TEST(TextWordIterators, LeadingConnectorsAndAcknowledgements) {
  // Connectors are dropped just while they lead, so the closing `and then` stays; `what's` is cut
  // at its apostrophe.
  EXPECT_EQ(words_after_leading_connectors("So, okay... what's the plan and then"),
            (Words{"what", "the", "plan", "and", "then"}));
  EXPECT_EQ(words_after_leading_connectors("ok so"), Words{});
  // Words that normalise to nothing are dropped before the connector test.
  EXPECT_EQ(words_after_leading_connectors("Well -- \xE2\x80\x99Tis so done"), (Words{"done"}));
  EXPECT_EQ(lowercase_word_before_apostrophe("\"What's"), "what");
  EXPECT_EQ(lowercase_word_before_apostrophe("Bob\xE2\x80\x99s!"), "bob");

  const Words w = {"ok", "so", "great", "so", "what", "so"};
  // Skipping takes `ok`, `so`, `great` and the second `so`, then stops at `what`, so the last `so`
  // stays. Matching is case-sensitive, as `OK` below shows, so words must be lower-cased
  // beforehand.
  auto rest = skip_leading_acknowledgements(w);
  EXPECT_EQ(Words(rest.begin(), rest.end()), (Words{"what", "so"}));
  const Words all = {"ok", "alright"};
  EXPECT_TRUE(skip_leading_acknowledgements(all).empty());
  const Words upper = {"OK", "x"};
  EXPECT_EQ(skip_leading_acknowledgements(upper).size(), 2u);
}

TEST(TextWordIterators, FirstUncoveredSubjectWord) {
  // `Kubernetes` is in neither known list, yet it is not reported. `schedule` is reported until
  // the longer form `schedules` is known, so a match need not be exact.
  const Views q = {"How", "does", "Kubernetes", "schedule", "pods?"};
  const Words known_both = {"schedules", "pod"};
  EXPECT_EQ(first_uncovered_subject_word(q, known_both), std::nullopt);
  const Words known_pod = {"pod"};
  EXPECT_EQ(first_uncovered_subject_word(q, known_pod), "schedule");
  // Common question words and a word with a digit inside are passed over even when nothing is
  // known.
  const Views stop = {"Where", "would", "there", "be", "x2abcde"};
  EXPECT_EQ(first_uncovered_subject_word(stop, {}), std::nullopt);
  const Views short_known = {"sched"};
  const Words tiny = {"sch"};  // shorter than the prefix: never covers
  EXPECT_EQ(first_uncovered_subject_word(short_known, tiny), "sched");
}

TEST(TextWordIterators, NonemptyTrimmedPiecesAndFeed) {
  EXPECT_EQ(nonempty_trimmed_pieces("a; ; b;", U';'), (Views{"a", "b"}));
  EXPECT_EQ(nonempty_trimmed_pieces(";;", U';'), Views{});
  EXPECT_EQ(nonempty_trimmed_pieces(" x \xE2\x80\xA2 y", 0x2022), (Views{"x", "y"}));

  Views fed;
  feed_alphanumeric_pieces("re-run the API's tests", [&](std::string_view p) { fed.push_back(p); });
  EXPECT_EQ(fed, (Views{"re", "run", "the", "API", "s", "tests"}));
  fed.clear();
  // Adjacent separators produce an empty piece, so a callback has to cope with an empty view.
  feed_alphanumeric_pieces("a,,b", [&](std::string_view p) { fed.push_back(p); });
  EXPECT_EQ(fed, (Views{"a", "", "b"}));

  std::unordered_set<std::string_view> longs, acronyms;
  const std::string text = "tests APIS AB Tests caf\xC3\xA9s HTTPSXY z";
  // Each piece goes to both inserters, which filter for themselves: `Tests` has mixed case and
  // enters neither set. The sets hold views into `text`, which must stay alive and unchanged while
  // they are read.
  feed_alphanumeric_pieces(text, [&](std::string_view p) {
    insert_lowercase_long_word(longs, p);
    insert_uppercase_acronym(acronyms, p);
  });
  EXPECT_EQ(longs, (std::unordered_set<std::string_view>{"tests", "caf\xC3\xA9s"}));
  EXPECT_EQ(acronyms, (std::unordered_set<std::string_view>{"APIS", "AB"}));  // 7 bytes is too long
}

TEST(TextWordIterators, CleanedNonemptyLines) {
  // Comment marks and indentation are stripped before the empty test, so a line holding nothing
  // but a mark disappears. Tags are removed on the comment line alone.
  EXPECT_EQ(cleaned_nonempty_lines("/// Parses the <b>config</b>\n\n  let x = 1;"), (Words{"Parses the config", "let x = 1;"}));
  EXPECT_EQ(cleaned_nonempty_lines("# \r\n  */\r\nx <b>y</b>\n"), (Words{"x <b>y</b>"}));  // tags stay outside comments
  EXPECT_EQ(cleaned_nonempty_lines(""), Words{});
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
