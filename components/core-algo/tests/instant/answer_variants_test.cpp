/*
 * Checks how two sentences that share a name are joined into one answer variant. An anchor
 * sentence, taken from the ranked candidates or from related sentences, is paired with a bridge
 * sentence that contains the same term, and the two are shown one after the other. The tests
 * flatten the variants into plain records and compare the whole list, so order and number count as
 * much as text. A separate test covers the check that a term stands in the part of a sentence the
 * question is about.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core-algo/instant/answer_variants.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;

// A sentence is cut into parts, and the term must stand in a part that shares the most words with
// the question. In the first row the Nova part shares runs and billing while the Berlin part
// shares nothing, so Nova passes and Berlin does not. Where there is one part, or no part scores,
// the answer is true, so a term is turned down only when another part fits better.
TEST(AnswerVariants, TermInQuestionPart) {
  struct Case {
    const char* text;
    const char* question;
    const char* term;
    bool expected;
  };
  const Case cases[] = {
      // Two parts; the question's words sit only in the second.
      {"Berlin hosts the archive, and Nova runs the billing service.", "Who runs billing?", "Nova", true},
      {"Berlin hosts the archive, and Nova runs the billing service.", "Who runs billing?", "Berlin", false},
      // A pronoun-led clause joins the one before: a single part.
      {"Berlin hosts the archive, and he runs the billing service.", "Who runs billing?", "Berlin", true},
      // No ";" and no ", and ": always true.
      {"Berlin hosts the archive and Nova runs billing.", "Who runs billing?", "Berlin", true},
      // Semicolons cut too.
      {"Berlin hosts the archive; Nova runs the billing service.", "Who runs billing?", "Berlin", false},
      // No part shares a word with the question.
      {"Berlin hosts the archive; Nova runs payroll.", "What colour is the sky?", "Berlin", true},
      // Every part is a best part.
      {"Berlin runs billing; Nova runs billing too.", "Who runs billing?", "Berlin", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(term_in_question_part(c.text, c.question, c.term), c.expected) << c.text << " / " << c.term;
}

// A candidate cut from a passage at the first occurrence of its text.
CandidateSentence candidate_in(const InstantAnswerPassage& p, std::string_view text, std::size_t ordinal = 0) {
  CandidateSentence c = instant_test::candidate(std::string(p.label), std::string(text));
  // The text must occur in the passage word for word, line breaks included for lists and tables. A
  // failed find would give npos and make the end wrap.
  c.start = p.text.find(text);
  c.end = c.start + text.size();
  c.ordinal = ordinal;
  // The display is the raw text even for a table, so the renderings expected below, such as
  // Service: billing; Owner: Orion, are made by answer_variants and not handed in.
  c.display = c.text;
  return c;
}

// The parts of a variant that the tests compare, held as owned strings so that expected rows can
// be written as literals.
struct Pairing {
  std::string anchor;
  std::string bridge;
  std::string term;
  std::string text;
  bool extra = false;
  // Set only where the shown form differs from the sentence, as with a table row or a heading put
  // in front. The joined text uses the rendering when there is one and the raw sentence otherwise.
  std::optional<std::string> anchor_rendering = std::nullopt;
  std::optional<std::string> bridge_rendering = std::nullopt;

  // Compares member by member, so a rendering that should not be there fails a row just as wrong
  // text does.
  bool operator==(const Pairing&) const = default;
};

// Lets gtest print a readable pair on a mismatch. It has to stay in the namespace of Pairing to be
// found by argument-dependent lookup. A dash marks a missing rendering.
std::ostream& operator<<(std::ostream& os, const Pairing& p) {
  return os << "{" << p.anchor << " | " << p.bridge << " | " << p.term << " | " << p.text << " | " << p.extra << " | "
            << p.anchor_rendering.value_or("-") << " | " << p.bridge_rendering.value_or("-") << "}";
}

std::vector<Pairing> pairings(const std::vector<AnswerVariant>& vs) {
  std::vector<Pairing> out;
  for (const AnswerVariant& v : vs)
    out.push_back({v.anchor_sentence.text, v.bridge_sentence.text, v.bridge_term, v.text, v.bridge_from_extra_passage,
                   v.anchor_rendering, v.bridge_rendering});
  return out;
}

constexpr std::string_view kQuestion = "Who leads the billing service?";
// The name Orion is what these two sentences share. This one ties Orion to the billing service and
// the next one names the person, so only both together answer the question.
constexpr std::string_view kRunBy = "The billing service is run by Orion.";
constexpr std::string_view kLedBy = "Orion is led by Mara Quist.";

struct VariantCase {
  const char* name;
  std::vector<InstantAnswerPassage> passages;
  // Passages from this index on lie beyond the top ones and can supply a bridge only under a
  // stricter rule.
  std::size_t top_count;
  std::vector<std::string_view> candidate_texts;  // cut from the first passage, ranked in this order
  std::vector<Pairing> expected;
  // Comes last so that a row can leave it out and take the default question.
  std::string_view question = kQuestion;
};

// Variants come in anchor order: those of the candidates first, then those of related sentences.
// That is why the first case gives the pair in both directions, while the case with an empty order
// gives it in one direction only.
TEST(AnswerVariants, PairsAnchorsWithSentencesNamingTheSameTerm) {
  // Several cases differ from a neighbour in one point, so read them in pairs. Within one
  // document, the bridge Orion is led by Mara Quist works under another heading but not under the
  // same one, and Mara Quist leads Orion fails because it does not open with the term. Two shared
  // names still give one variant per anchor and bridge, labelled with Orion, the first of them.
  // When a term stands only in the heading, the heading is put before the bridge so that the
  // reader can see the link.
  const VariantCase cases[] = {
      {"a name explained in another document bridges both ways",
       {passage("a", "docs/billing.md", kRunBy), passage("b", "docs/orion.md", kLedBy)},
       2,
       {kRunBy},
       {{std::string(kRunBy), std::string(kLedBy), "Orion", "The billing service is run by Orion. Orion is led by Mara Quist."},
        {std::string(kLedBy), std::string(kRunBy), "Orion", "Orion is led by Mara Quist. The billing service is run by Orion."}}},
      {"no name in the anchor gives no variant",
       {passage("a", "docs/billing.md", "The billing service is run by the platform group."),
        passage("b", "docs/orion.md", kLedBy)},
       2,
       {"The billing service is run by the platform group."},
       {}},
      {"a bullet-list candidate anchors on its items",
       {passage("a", "docs/billing.md", "- The billing service is run by Orion.\n- Search is run by Vega.\n"),
        passage("b", "docs/orion.md", kLedBy)},
       2,
       {"- The billing service is run by Orion.\n- Search is run by Vega."},
       {{"- The billing service is run by Orion.", std::string(kLedBy), "Orion",
         "- The billing service is run by Orion. Orion is led by Mara Quist."},
        {std::string(kLedBy), "- The billing service is run by Orion.", "Orion",
         "Orion is led by Mara Quist. - The billing service is run by Orion."}}},
      {"a table candidate anchors on its rows",
       {passage("a", "docs/owners.md", "| Service | Owner |\n|---|---|\n| billing | Orion |\n"),
        passage("b", "docs/orion.md", kLedBy)},
       2,
       {"| Service | Owner |\n|---|---|\n| billing | Orion |"},
       {{"| billing | Orion |", std::string(kLedBy), "Orion", "Service: billing; Owner: Orion Orion is led by Mara Quist.",
         false, "Service: billing; Owner: Orion", std::nullopt},
        {std::string(kLedBy), "| billing | Orion |", "Orion", "Orion is led by Mara Quist. Service: billing; Owner: Orion",
         false, std::nullopt, "Service: billing; Owner: Orion"}}},
      {"a bridge beyond the top passages needs an answer bridge term",
       {passage("a", "docs/billing.md", "Orion runs the billing service."), passage("b", "docs/orion.md", kLedBy)},
       1,
       {"Orion runs the billing service."},
       {}},
      {"a name found in three documents of the top five links nothing",
       {passage("a", "docs/billing.md", kRunBy), passage("b", "docs/orion.md", kLedBy),
        passage("c", "docs/wiki.md", "Orion hosts the wiki.")},
       3,
       {kRunBy},
       {}},
      {"an empty order still anchors on related sentences",
       {passage("a", "docs/billing.md", kRunBy), passage("b", "docs/orion.md", kLedBy)},
       2,
       {},
       {{std::string(kRunBy), std::string(kLedBy), "Orion", "The billing service is run by Orion. Orion is led by Mara Quist."}}},
      {"a same-document bridge needs another heading and to open with the term",
       {passage("a", "docs/team.md", "## Billing\n\nThe billing service is run by Orion.\n\n## Teams\n\n- Orion is led by Mara Quist.\n")},
       1,
       {kRunBy},
       {{std::string(kRunBy), "- Orion is led by Mara Quist.", "Orion",
         "The billing service is run by Orion. - Orion is led by Mara Quist."}}},
      {"same document, \"The\" before the term still opens with it",
       {passage("a", "docs/team.md", "## Billing\n\nThe billing service is run by Orion.\n\n## Teams\n\nThe Orion group is led by Mara Quist.\n")},
       1,
       {kRunBy},
       {{std::string(kRunBy), "The Orion group is led by Mara Quist.", "Orion",
         "The billing service is run by Orion. The Orion group is led by Mara Quist."}}},
      {"same document, bridge not opening with the term",
       {passage("a", "docs/team.md", "## Billing\n\nThe billing service is run by Orion.\n\n## Teams\n\nMara Quist leads Orion.\n")},
       1,
       {kRunBy},
       {}},
      {"same document, same heading",
       {passage("a", "docs/team.md", "## Billing\n\nThe billing service is run by Orion.\n\nOrion is led by Mara Quist.\n")},
       1,
       {kRunBy},
       {}},
      {"a term only in the bridge's heading shows the heading before the span",
       {passage("a", "docs/billing.md", kRunBy),
        passage("b", "docs/orion.md", "## Orion\n\nThe group is led by Mara Quist.\n")},
       2,
       {kRunBy},
       {{std::string(kRunBy), "The group is led by Mara Quist.", "Orion",
         "The billing service is run by Orion. Orion: The group is led by Mara Quist.", false, std::nullopt,
         "Orion: The group is led by Mara Quist."}}},
      {"a table row shows its rendering, as bridge and as related anchor",
       {passage("a", "docs/billing.md", kRunBy),
        passage("b", "docs/teams.md", "| Team | Lead |\n|---|---|\n| Orion | Mara Quist |\n")},
       2,
       {kRunBy},
       {{std::string(kRunBy), "| Orion | Mara Quist |", "Orion",
         "The billing service is run by Orion. Team: Orion; Lead: Mara Quist", false, std::nullopt,
         "Team: Orion; Lead: Mara Quist"},
        {"| Orion | Mara Quist |", std::string(kRunBy), "Orion",
         "Team: Orion; Lead: Mara Quist The billing service is run by Orion.", false, "Team: Orion; Lead: Mara Quist",
         std::nullopt}}},
      {"the same anchor and bridge text come once, whatever the term",
       {passage("a", "docs/billing.md", "The billing service is run by Orion and Vega."),
        passage("b", "docs/orion.md", "Orion and Vega are led by Mara Quist.")},
       2,
       {"The billing service is run by Orion and Vega."},
       {{"The billing service is run by Orion and Vega.", "Orion and Vega are led by Mara Quist.", "Orion",
         "The billing service is run by Orion and Vega. Orion and Vega are led by Mara Quist."},
        {"Orion and Vega are led by Mara Quist.", "The billing service is run by Orion and Vega.", "Orion",
         "Orion and Vega are led by Mara Quist. The billing service is run by Orion and Vega."}}},
      {"the question's full name keeps its sentences out of the pairing",
       {passage("a", "docs/billing.md", "The billing service is run by Orion."),
        passage("b", "docs/orion.md", "Orion is led by Mara Quist.")},
       2,
       {kRunBy},
       {},
       "Does Mara Quist lead the billing service?"},
  };
  for (const auto& c : cases) {
    std::vector<CandidateSentence> candidates;
    std::vector<std::size_t> order;
    for (std::string_view t : c.candidate_texts) {
      // The index is taken before the candidate is added, so the order is 0, 1, 2 and rank follows
      // the row's own listing. A row without candidate texts leaves both lists empty.
      order.push_back(candidates.size());
      candidates.push_back(candidate_in(c.passages.front(), t, candidates.size()));
    }
    EXPECT_EQ(pairings(answer_variants(c.passages, c.top_count, c.question, candidates, order)), c.expected) << c.name;
  }
}

TEST(AnswerVariants, CapsVariantsPerPartOfTheAnchorList) {
  // One top passage: its first sentence bridges to five later documents,
  // its second to none (the cap is reached), its third (a related sentence)
  // to three, of which two are taken.
  const std::string top_text =
      "The billing service is run by Orion. The billing service stores data in Vega. Billing reports go to Vega.";
  // Indexes 0 to 4 mention Orion and 5 to 7 mention Vega; the expectations below rely on this
  // layout.
  std::vector<std::string> later_texts;
  for (int i = 0; i < 5; ++i) later_texts.push_back("Orion team member " + std::to_string(i) + " is on call.");
  for (int i = 0; i < 3; ++i) later_texts.push_back("Vega cluster " + std::to_string(i) + " keeps the data.");
  // The passages are views: labels and paths live here.
  std::vector<std::string> labels, paths;
  // Both vectors are filled completely before a passage is made from them. Growing a vector moves
  // its strings, and a view of a short string would then point at freed storage.
  for (std::size_t i = 0; i < later_texts.size(); ++i) {
    labels.push_back("l" + std::to_string(i));
    paths.push_back("docs/later" + std::to_string(i) + ".md");
  }
  std::vector<InstantAnswerPassage> ps = {passage("top", "docs/billing.md", top_text)};
  for (std::size_t i = 0; i < later_texts.size(); ++i) ps.push_back(passage(labels[i], paths[i], later_texts[i]));

  // Only the first two sentences are candidates, so the third can become an anchor solely as a
  // related sentence.
  const std::vector<CandidateSentence> candidates = {candidate_in(ps[0], kRunBy, 0),
                                                     candidate_in(ps[0], "The billing service stores data in Vega.", 1)};
  const std::size_t order[] = {0, 1};
  const std::vector<AnswerVariant> got = answer_variants(ps, 1, kQuestion, candidates, order);
  // Six is four for the candidates plus two for the related sentence. The first candidate could
  // give five and uses up the four, which leaves nothing for the second although three Vega
  // passages would fit it. The assertion also guards the indexing in the loops below.
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].anchor_sentence.text, kRunBy);
    // Bridges are taken in passage order, so the fifth Orion passage is the one that is cut off.
    EXPECT_EQ(got[i].bridge_sentence.text, later_texts[i]);
    EXPECT_EQ(got[i].bridge_term, "Orion");
    // Beyond the top passages, and through an answer bridge term.
    EXPECT_TRUE(got[i].bridge_from_extra_passage);
  }
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(got[i].anchor_sentence.text, "Billing reports go to Vega.");
    // The Vega texts start at index 5, so result 4 pairs with text 5 and result 5 with text 6;
    // text 7 falls to the limit of two.
    EXPECT_EQ(got[i].bridge_sentence.text, later_texts[5 + (i - 4)]);
    EXPECT_EQ(got[i].bridge_term, "Vega");
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
