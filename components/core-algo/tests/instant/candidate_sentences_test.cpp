/*
 * Checks how passages are cut into candidate sentences and how a chosen candidate becomes answer
 * text. Passages go in with their neighbouring chunks; candidates come out with a span, a plain
 * text and a display text that may carry a lead-in sentence or a table row rendering. The later
 * cases take a candidate back to its passage by label and span to build the final text. Tables and
 * code get their own treatment, so they are tested apart from prose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core-algo/instant/candidate_sentences.hpp"
#include "instant_fixtures.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using instant_test::passage;


TEST(InstantCandidateSentences, NextChunkExtensions) {
  std::vector<InstantAnswerPassage> ps = {passage("a", "f.md", "A text."), passage("b", "g.md", "B text."),
                                          passage("c", "h.md", "C text.")};
  ps[0].next_text = "Next of a.";
  ps[1].next_text = "A text.";  // the text of another top passage
  ps[2].next_text = "Next of c.";
  // The limit of 2 decides which passages may be extended, yet the result has one slot per
  // passage, so its indexes line up with the input. An extension is the passage text, a blank line
  // and the next chunk.
  auto ext = next_chunk_extensions(ps, 2);
  ASSERT_EQ(ext.size(), 3u);
  EXPECT_EQ(ext[0], std::optional<std::string>("A text.\n\nNext of a."));
  EXPECT_EQ(ext[1], std::nullopt);
  EXPECT_EQ(ext[2], std::nullopt);  // not a top passage
}

TEST(InstantCandidateSentences, PronounLeadInFromPreviousChunk) {
  const std::string text =
      "They ship the release every Friday. They tag the release build first.\n\nThey rest on Monday.";
  struct Case {
    std::string opener;
    bool lead_in;
  };
  for (const Case& c : std::vector<Case>{{"They", true}, {"These", false}}) {
    std::string t = text;
    // Replaces the opening "They" alone. The second sentence still starts with "They", so the
    // "These" case shows that the chunk's opening word decides for the whole paragraph.
    t.replace(0, 4, c.opener);
    InstantAnswerPassage p = passage("p", "docs/team.md", t);
    // The last sentence of the previous chunk is the one expected as lead-in, not the heading or
    // the sentence before it.
    p.previous_text = "# Team\nIntro line here. The platform crew owns deployments.";
    std::vector<InstantAnswerPassage> ps = {p};
    auto cands = candidate_sentences(ps, "when do they ship the release", 8);
    ASSERT_FALSE(cands.empty()) << c.opener;
    for (const CandidateSentence& cand : cands) {
      // The lead-in reaches no further than the first blank line: "They rest on Monday." opens
      // with the same pronoun but gets none.
      bool first_paragraph = cand.start < t.find("\n\n");
      bool expect = c.lead_in && first_paragraph;
      EXPECT_EQ(cand.has_lead_in, expect) << cand.text;
      if (expect) {
        // The lead-in goes into the display text, while the candidate's own text stays the bare
        // sentence that its span covers.
        EXPECT_EQ(cand.display, "The platform crew owns deployments. " + cand.text);
        EXPECT_EQ(cand.lead_in, std::optional<std::string>("The platform crew owns deployments."));
      }
    }
  }
}

TEST(InstantCandidateSentences, LimitBoundsCandidates) {
  std::string text;
  // Twelve sentences that all share words with the question, so the limit of 8 is what cuts the
  // list rather than a lack of matches.
  for (int i = 0; i < 12; ++i) text += "The release number " + std::to_string(i) + " shipped on time. ";
  std::vector<InstantAnswerPassage> ps = {passage("p", "docs/r.md", text)};
  EXPECT_EQ(candidate_sentences(ps, "when did the release ship", 8).size(), 8u);
  EXPECT_TRUE(candidate_sentences({}, "when did the release ship", 8).empty());
}

TEST(InstantCandidateSentences, LargeTableRowsAreCandidatesWithRenderings) {
  std::string table = "| Host | Port |\n|---|---|\n";
  // Thirteen data rows are enough for the table to be split into rows. The same table with twelve
  // rows stays whole in SmallTableStaysOneUnit, so the two cases hold the limit from both sides.
  for (int i = 0; i < 13; ++i) table += "| host" + std::to_string(i) + " | " + std::to_string(8000 + i) + " |\n";
  std::vector<InstantAnswerPassage> ps = {passage("t", "docs/ports.md", table)};
  auto cands = candidate_sentences(ps, "which port does host7 use", 8);
  ASSERT_FALSE(cands.empty());
  bool found = false;
  for (const auto& c : cands) {
    // A candidate with a line break would mean that several rows were still glued together.
    EXPECT_EQ(c.text.find('\n'), std::string::npos);
    if (c.text == "| host7 | 8007 |") {
      found = true;
      // A bare row means little without its header, so the display pairs each cell with its column
      // name. Row 7 has port 8000 + 7 = 8007.
      EXPECT_NE(c.display.find("Host: host7; Port: 8007"), std::string::npos) << c.display;
    }
  }
  EXPECT_TRUE(found);
}

TEST(InstantCandidateSentences, CodeLocationQuestionKeepsDeclarationsAndProse) {
  const std::string code = "import os\n\ndef load_settings(path):\n    return open(path)\n\nvalue = compute(1)\n";
  const std::string doc = "Settings are loaded at start-up from the config folder.";
  std::vector<InstantAnswerPassage> ps = {passage("c", "src/settings.py", code), passage("d", "docs/s.md", doc)};
  // Wording that asks for a function narrows the code passage to its declaration: the import, the
  // return line and the assignment must not appear. Prose from the other passage is kept.
  auto cands = candidate_sentences(ps, "which function loads the settings", 8);
  bool prose = false;
  bool declaration = false;
  for (const auto& c : cands) {
    if (c.label == "d") prose = true;
    if (c.label == "c") {
      EXPECT_NE(c.text.find("def load_settings"), std::string::npos) << c.text;
      declaration = true;
    }
  }
  EXPECT_TRUE(prose);
  EXPECT_TRUE(declaration);
}

TEST(InstantCandidateSentences, AppendedNextChunkGetsLeadInFromOwnText) {
  const std::string own = "The gateway routes all traffic.";
  const std::string next = "It retries failed calls twice.";
  const std::string text = own + "\n\n" + next;
  InstantAnswerPassage p = passage("g", "docs/gw.md", text);
  // The text already ends with the next chunk, as it does after an extension, and next_text still
  // names that chunk so that the seam can be found.
  p.next_text = next;
  std::vector<InstantAnswerPassage> ps = {p};
  auto cands = candidate_sentences(ps, "how often does it retry failed calls", 8);
  auto it = std::find_if(cands.begin(), cands.end(), [&](const CandidateSentence& c) { return c.text == next; });
  ASSERT_NE(it, cands.end());
  EXPECT_TRUE(it->has_lead_in);
  // The lead-in crosses the blank line here, because the appended chunk opens with "It" and the
  // sentence before the seam says what "It" is. No previous chunk is set, so the lead-in can come
  // only from the passage itself.
  EXPECT_EQ(it->display, own + " " + next);
}

TEST(InstantCandidateSentences, SmallTableStaysOneUnit) {
  std::string table = "| Host | Port |\n|---|---|\n";
  for (int i = 0; i < 12; ++i) table += "| host" + std::to_string(i) + " | " + std::to_string(8000 + i) + " |\n";
  std::vector<InstantAnswerPassage> ps = {passage("t", "docs/ports.md", table)};
  auto cands = candidate_sentences(ps, "which port does host7 use", 8);
  // With twelve rows the whole table is a single candidate, line breaks included.
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_NE(cands[0].text.find('\n'), std::string::npos);
}

CandidateSentence at(std::string label, std::string_view text, std::string_view sentence) {
  CandidateSentence c;
  c.label = std::move(label);
  c.text = std::string(sentence);
  // Takes the first occurrence, so the sentence has to be present in the text and should not be
  // repeated earlier. If it were absent, find would return npos and the end would wrap round.
  c.start = text.find(sentence);
  c.end = c.start + sentence.size();
  c.display = c.text;
  return c;
}

TEST(InstantCandidateSentences, AnswerTextOfCandidate) {
  const std::string prose = "The office opens at nine. Parking is free.";
  const std::string table = "Ports:\n| Host | Port |\n|---|---|\n| alpha | 22 |\n";
  std::vector<InstantAnswerPassage> ps = {passage("p", "docs/o.md", prose), passage("t", "docs/t.md", table)};
  // The passage is found by the candidate's label, and its position in the list is reported back
  // as passage_index.
  auto plain = answer_text_of_candidate(ps, at("p", prose, "The office opens at nine."), "when does it open");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "The office opens at nine.");
  EXPECT_EQ(plain->passage_index, 0u);
  auto row = answer_text_of_candidate(ps, at("t", table, "| alpha | 22 |"), "which port");
  ASSERT_TRUE(row.has_value());
  // A table row is shown with its column names, taken from the header two lines above it. The
  // "Ports:" line before the table does not get in the way.
  EXPECT_EQ(row->text, "Host: alpha; Port: 22");
  EXPECT_EQ(row->passage_index, 1u);
  // The span is valid for the prose, but no passage has this label, so there is no text to give.
  EXPECT_EQ(answer_text_of_candidate(ps, at("missing", prose, "Parking is free."), "q"), std::nullopt);
  // The override replaces the sentence's wording, and the spaces around it are trimmed. The
  // passage is still looked up from the candidate.
  auto over = answer_text_with_override(ps, at("p", prose, "Parking is free."), "q", "  Parking costs nothing.  ");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->text, "Parking costs nothing.");
}

TEST(InstantCandidateSentences, JoinedAnswerText) {
  AnswerText lead{"First part.", 0, nullptr};
  // The second part holds a shared copy of the first, so the chain runs from the last part back to
  // the first. Joining has to reverse it to give reading order, with a line break between parts.
  AnswerText answer{"Second part.", 1, std::make_shared<const AnswerText>(lead)};
  EXPECT_EQ(joined_answer_text(answer), "First part.\nSecond part.");
  EXPECT_EQ(joined_answer_text(lead), "First part.");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
