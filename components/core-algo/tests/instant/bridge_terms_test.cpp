/*
 * Checks the name-picking step that links one passage to another, plus the small sentence helpers
 * used alongside it. The bridge cases run short passages through a stub phrase finder, so the
 * names that come back depend on the passages and on a fixed phrase list. The remaining cases
 * build sentence records by hand and ask yes-or-no questions about table rows, bullets, headings
 * and words. No state is shared between cases, and many pair a positive with a near miss that
 * differs in one detail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/instant/bridge_terms.hpp"
#include "instant_fixtures.hpp"
#include "core-algo/words/word_tests.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;


// Offers every listed phrase that the sentence contains.
NamePhraseFinder phrases_in_sentence() {
  // Hits come back in the order of this list, not in the order of the sentence, and the second
  // argument is ignored. The search is case-sensitive: "The billing service is owned by Nova
  // Team." gives Nova Team but not Billing Service.
  return [](std::string_view sentence, std::string_view) {
    std::vector<std::string> out;
    for (std::string_view p : {"Nova Team", "Atlas", "Billing Service", "Orion", "Vega"}) {
      if (sentence.find(p) != std::string_view::npos) out.emplace_back(p);
    }
    return out;
  };
}

std::vector<std::string> bridge(const std::vector<InstantAnswerPassage>& ps) {
  return answer_bridge_terms(ps, "who owns the billing service?", phrases_in_sentence());
}

TEST(InstantBridgeTerms, NamesFromTopPassages) {
  const std::string owner = "The billing service is owned by Nova Team.";
  // The sentence shares "billing service" with the question and adds a name the question lacks,
  // which is what makes that name worth following.
  EXPECT_EQ(bridge({passage("a", "docs/a.md", owner)}), (std::vector<std::string>{"Nova Team"}));
  // Only the question's own words: never a bridge term.
  EXPECT_TRUE(bridge({passage("a", "docs/a.md", "The Billing Service is owned by us.")}).empty());
  // Another file among the first five names it too.
  EXPECT_TRUE(bridge({passage("a", "docs/a.md", owner), passage("b", "docs/b.md", "Nova Team hires.")}).empty());
  // Both passages have the path docs/a.md, so the second mention does not count as another file
  // although the labels differ. The file is compared by path, not by label.
  EXPECT_EQ(bridge({passage("a", "docs/a.md", owner), passage("b", "docs/a.md", "Nova Team hires.")}),
            (std::vector<std::string>{"Nova Team"}));
  // A sentence sharing no word with the question gives nothing.
  EXPECT_TRUE(bridge({passage("a", "docs/a.md", "Nova Team hires often.")}).empty());
}

TEST(InstantBridgeTerms, SentenceOpeningWordNeedsMidSentenceUse) {
  const std::string text = "Atlas runs the billing service.";
  // Atlas stands at the start of its one sentence, where any word would have a capital, so the
  // capital proves nothing.
  EXPECT_TRUE(bridge({passage("a", "docs/a.md", text)}).empty());
  // The second passage uses Atlas in mid-sentence, which settles that it is a name. That sentence
  // shares no word with the question, yet it still serves as evidence.
  EXPECT_EQ(bridge({passage("a", "docs/a.md", text), passage("b", "docs/a.md", "We deploy Atlas daily.")}),
            (std::vector<std::string>{"Atlas"}));
}

TEST(InstantBridgeTerms, AtMostTwoAndOnlyFirstThreePassages) {
  std::vector<InstantAnswerPassage> ps = {
      passage("a", "f.md", "The billing service moved from Orion to Vega and Nova Team."),
      passage("b", "f.md", "x."), passage("c", "f.md", "y."),
      passage("d", "f.md", "The billing service belongs to Nova Team.")};
  // Three names qualify and two are kept. The expected order is that of the finder's list, not of
  // the sentence, where Orion comes first.
  EXPECT_EQ(bridge(ps), (std::vector<std::string>{"Nova Team", "Orion"}));
  std::vector<InstantAnswerPassage> late = {passage("a", "f.md", "x."), passage("b", "f.md", "y."),
                                            passage("c", "f.md", "z."), ps[3]};
  // The passage that gives a name now stands fourth, at index 3, behind three fillers, so it is
  // not read.
  EXPECT_TRUE(bridge(late).empty());
}

AnswerSentence sentence(std::string label, std::string text, std::size_t start, std::optional<std::string> row,
                        std::optional<std::string> heading = std::nullopt) {
  // The span is one character wide whatever the text, so cases built on this helper can tell
  // sentences apart by label and start but not by length. The values are positional and must
  // follow the field order of the struct.
  return AnswerSentence{std::move(label), std::move(text), start, start + 1, 0, std::move(row), std::move(heading)};
}

TEST(InstantBridgeTerms, TableRowNamesKeyWord) {
  std::vector<AnswerSentence> s = {sentence("a", "| Port | 22 |", 0, "Port: 22"), sentence("a", "ssh note", 5, std::nullopt)};
  std::vector<std::string> port = {"port"};
  std::vector<std::string> ssh = {"ssh"};
  // The word must occur in the row rendering of a sentence with the given label. "ssh" occurs only
  // in a sentence without a rendering, "b" labels nothing, and an empty word list matches nothing.
  EXPECT_TRUE(table_row_names_key_word(s, port, "a"));
  EXPECT_FALSE(table_row_names_key_word(s, ssh, "a"));
  EXPECT_FALSE(table_row_names_key_word(s, port, "b"));
  EXPECT_FALSE(table_row_names_key_word(s, {}, "a"));
}

TEST(InstantBridgeTerms, RicherSiblingBullet) {
  std::vector<AnswerSentence> s = {sentence("a", "- Pricing: monthly plans", 0, std::nullopt),
                                   sentence("a", "- Pricing: monthly or yearly plans", 30, std::nullopt),
                                   sentence("a", "- Support: yearly plans and more", 70, std::nullopt)};
  const std::string q = "what are the yearly pricing plans";
  // The sibling has the same "Pricing" lead and adds "yearly", a word of the question that the
  // first bullet lacks.
  EXPECT_TRUE(has_richer_sibling_bullet(q, s[0], s));
  // The shorter Pricing bullet adds nothing, and the Support bullet has "yearly" but a different
  // lead.
  EXPECT_FALSE(has_richer_sibling_bullet(q, s[1], s));
  AnswerSentence two_lines = sentence("a", "- Pricing: monthly\n  plans", 0, std::nullopt);
  // A bullet that spans two lines is turned down even though the richer sibling is still in the
  // list.
  EXPECT_FALSE(has_richer_sibling_bullet(q, two_lines, s));
  // Without the leading dash the text is no bullet, so siblings are not considered.
  EXPECT_FALSE(has_richer_sibling_bullet(q, sentence("a", "Pricing: monthly plans", 0, std::nullopt), s));
}

TEST(InstantBridgeTerms, SharedQuestionWordsOfLine) {
  WordSet q = content_word_set("what is the yearly price of Acme");
  // "Acme" opens the line with a capital and is left out, while "acme" after "The" in the next
  // check counts. A line made of that opening word alone therefore shares nothing.
  EXPECT_EQ(shared_question_words_of_line(q, "Acme Corp yearly price list"), (WordSet{"yearly", "price"}));
  EXPECT_EQ(shared_question_words_of_line(q, "The acme price"), (WordSet{"acme", "price"}));
  EXPECT_TRUE(shared_question_words_of_line(q, "Acme").empty());
}

TEST(InstantBridgeTerms, HeadingUnrelatedToQuestion) {
  std::vector<InstantAnswerPassage> ps = {passage("a", "a.md", "text")};
  std::vector<AnswerSentence> s = {sentence("a", "line", 0, std::nullopt, "Refund Policy")};
  std::vector<std::string> seen;
  HeadingSubjectTest test = [&](std::string_view, std::string_view, std::string_view heading) {
    // Recording each heading shows which calls reach the test at all, which the returned booleans
    // alone could not tell.
    seen.emplace_back(heading);
    return heading == "Refund Policy";
  };
  EXPECT_TRUE(heading_unrelated_to_question(ps, s, "q", s[0], std::nullopt, test));
  // A heading passed in takes the place of the sentence's own, so the test sees "Other".
  EXPECT_FALSE(heading_unrelated_to_question(ps, s, "q", s[0], std::string("Other"), test));
  EXPECT_FALSE(heading_unrelated_to_question(ps, s, "q", sentence("a", "x", 9, std::nullopt), std::nullopt, test));
  EXPECT_FALSE(heading_unrelated_to_question(ps, s, "q", sentence("b", "x", 0, std::nullopt), std::string("Refund Policy"), test));
  // Four calls leave two records. The third had no heading to test and the fourth had a label that
  // no passage carries, so both ended before the callback.
  EXPECT_EQ(seen, (std::vector<std::string>{"Refund Policy", "Other"}));
}

TEST(InstantBridgeTerms, IsCapitalisedWithDigit) {
  // Both conditions are needed, a capital in first place and a digit later: "Model" lacks the
  // digit, and "1X" has both but starts with the digit. The empty string must give false without
  // its first character being read.
  const std::vector<std::pair<std::string, bool>> cases = {{"X1", true}, {"Model3", true}, {"x1", false},
                                                           {"Model", false}, {"", false}, {"1X", false}};
  for (const auto& [w, expected] : cases) EXPECT_EQ(is_capitalised_with_digit(w), expected) << w;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
