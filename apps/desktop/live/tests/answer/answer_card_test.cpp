// Cards from passages, the evidence and related questions beside them, and
// the session-document card, over hand-made passages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "live/live_answer.hpp"
#include "steps/answer.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using records::PassageHit;

// Builds a passage whose path, header and source all derive from the id, so a test can tell from a
// card which passage it came from. Session files share the source "session". Without a grant
// argument the grant is absent, which differs from an empty one.
PassageHit hit(std::string id, std::string origin, std::string text, std::optional<std::string> grant = {}) {
  PassageHit p;
  p.chunk_id = id;
  // Must read origin before it is moved into the passage below; after the move its value is
  // unspecified.
  p.source_id = origin == "session_file" ? "session" : "src-" + id;
  p.relative_path = id + ".md";
  p.text = std::move(text);
  p.context_header = "Header " + id;
  p.origin = std::move(origin);
  p.cloud_read_grant_id = std::move(grant);
  return p;
}

// Keeps order and duplicates, so comparing the ids also checks the sequence and that no passage is
// listed twice.
std::vector<std::string> ids_of(const std::vector<records::EvidencePassage>& evidence) {
  std::vector<std::string> ids;
  for (const auto& e : evidence) ids.push_back(e.chunk_id);
  return ids;
}

TEST(AnswerCardTest, ThePassageTakesItsNextNeighbourOnlyWhenTheAnswerIsNotInIt) {
  PassageHit p = hit("a", "local_folder", "  Deploys run nightly.\n");
  p.next = "\tRollbacks take five minutes. ";
  // The answer is in the passage's own text, so the neighbour stays out. The surrounding spaces
  // and newline are trimmed.
  EXPECT_EQ(card_from_passage(p, "Deploys run nightly.").passage, "Deploys run nightly.");
  // Here the answer is only in the neighbour, so both trimmed texts are joined by a blank line.
  EXPECT_EQ(card_from_passage(p, "Rollbacks take five minutes.").passage,
            "Deploys run nightly.\n\nRollbacks take five minutes.");
  p.next.reset();
  // With no neighbour to add, the passage stands alone even though the answer is not in it.
  EXPECT_EQ(card_from_passage(p, "Rollbacks take five minutes.").passage, "Deploys run nightly.");

  p.page = 4;
  p.code = records::CodeSpan{"rust", 3, 9};
  p.read_with_cloud = true;
  const records::InstantCard card = card_from_passage(p, "Deploys run nightly.");
  EXPECT_EQ(card.chunk_id, "a");
  EXPECT_EQ(card.text, "Deploys run nightly.");
  EXPECT_EQ(card.context_header, "Header a");
  EXPECT_EQ(card.relative_path, "a.md");
  EXPECT_EQ(card.source_id, "src-a");
  EXPECT_EQ(card.page, std::optional<std::uint32_t>(4));
  ASSERT_TRUE(card.code.has_value());
  EXPECT_EQ(card.code->line_end, 9u);
  EXPECT_TRUE(card.read_with_cloud);
  // A card made from a single passage has neither a bridge nor an older version; build_answer_card
  // fills those from the other passages.
  EXPECT_FALSE(card.bridge);
  EXPECT_FALSE(card.older_version);
}

TEST(AnswerCardTest, KeptLocalAndCloudReadFollowTheOrigin) {
  struct Case {
    std::string origin;
    std::optional<std::string> grant;
    bool kept_local, cloud_read;
  };
  // Cloud reading needs both a local folder and a non-empty grant: the empty grant fails on the
  // second condition, the synced bundle with "grant-1" on the first. Only the synced bundle is not
  // kept local.
  const std::vector<Case> cases = {
      {"local_folder", "grant-1", true, true},     {"local_folder", "", true, false},
      {"local_folder", std::nullopt, true, false}, {"synced_bundle", "grant-1", false, false},
      {"session_file", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    const auto card = card_from_passage(hit("a", c.origin, "text", c.grant), "text");
    EXPECT_EQ(card.kept_local, c.kept_local) << c.origin;
    EXPECT_EQ(card.cloud_read, c.cloud_read) << c.origin;
    // Where cloud reading is false the card has no grant id at all, even if the passage held an
    // empty grant or "grant-1".
    EXPECT_EQ(card.cloud_read_grant_id, c.cloud_read ? c.grant : std::nullopt) << c.origin;
  }
}

TEST(AnswerCardTest, TheBridgeCardAndTheOlderVersionAreFilled) {
  std::vector<PassageHit> passages = {
      hit("new", "local_folder", "This guide supersedes the 2023 edition. Deploys run nightly."),
      hit("bridge", "synced_bundle", "The release team owns deploys."),
      hit("old", "local_folder", "This policy was replaced by a newer one. Deploys ran weekly."),
  };
  const auto keys = steps::passage_path_keys(passages);
  const auto views = steps::passage_summaries(passages, keys, 0, passages.size());
  // The number is an index into passages: 0 picks "new" for the answer, and the 1 in the leading
  // part below picks "bridge".
  core_algo::AnswerText parts{"Deploys run nightly.", 0, {}};
  parts.leading_part = std::make_shared<const core_algo::AnswerText>(
      core_algo::AnswerText{"The release team owns deploys.", 1, {}});

  const auto card = build_answer_card(passages, passages.size(), views, "When do deploys run?", parts);
  EXPECT_EQ(card.chunk_id, "new");
  EXPECT_EQ(card.text, "Deploys run nightly.");
  ASSERT_TRUE(card.bridge);
  EXPECT_EQ(card.bridge->chunk_id, "bridge");
  EXPECT_EQ(card.bridge->text, "The release team owns deploys.");
  EXPECT_FALSE(card.bridge->kept_local);
  // No part chose passage 2. Its path appears because its text says a newer policy replaced it.
  EXPECT_EQ(card.older_version, std::optional<std::string>("old.md"));

  // The same through the entry practice composes with.
  EXPECT_EQ(records::to_json(answer_evidence_entries(passages, parts, "When do deploys run?")),
            records::to_json(card));
}

TEST(AnswerCardTest, APassageIndexOutsideThePassagesPanics) {
  std::vector<PassageHit> passages = {hit("a", "local_folder", "Deploys run nightly.")};
  const auto keys = steps::passage_path_keys(passages);
  const auto views = steps::passage_summaries(passages, keys, 0, passages.size());
  // With one passage, index 1 is the first one out of range.
  EXPECT_THROW(build_answer_card(passages, 1, views, "q", {"Deploys run nightly.", 1, {}}), Panic);
  core_algo::AnswerText bridged{"Deploys run nightly.", 0, {}};
  // The answer's own index 0 is valid, so the panic can come only from the leading part's 7; both
  // indices have to be checked.
  bridged.leading_part = std::make_shared<const core_algo::AnswerText>(core_algo::AnswerText{"x", 7, {}});
  EXPECT_THROW(build_answer_card(passages, 1, views, "q", bridged), Panic);
  // A boundary catches it as the failure of its own unit of work.
  auto caught = catch_panic("test", [&] { return answer_evidence_entries(passages, {"x", 3, {}}, "q"); });
  ASSERT_FALSE(caught.has_value());
  // The message gives the chosen index and the number of passages, here 3 and 1.
  EXPECT_EQ(caught.error().message, "instant answer chose passage 3 of 1");
}

// Shares one passage list whose order matters: attempt() takes the card from index 0 and its
// bridge from index 5, which lies past the main passages. Change the list and these indices
// together.
class EvidenceTest : public ::testing::Test {
 protected:
  // Main: the card's passage (may leave), a synced base, a kept folder without
  // a grant, a session file; heading passages: one unrelated, the bridge's.
  std::vector<PassageHit> passages_ = {
      hit("card", "local_folder", "The card's passage.", "grant-1"),
      hit("base", "synced_bundle", "A synced passage."),
      hit("private", "local_folder", "A private passage."),
      hit("cv", "session_file", "A session document."),
      hit("extra", "synced_bundle", "An unrelated heading passage."),
      hit("bridge", "synced_bundle", "The bridge's passage."),
  };
  // Indices 0 to 3 are main passages; 4 and 5 count as heading passages.
  static constexpr std::size_t kMain = 4;

  // Builds an attempt with a card and a bridge where only the two mismatch flags vary, so a
  // difference in the evidence comes from them or from the question.
  AnswerAttempt attempt(bool has_mismatch, bool soft) const {
    AnswerAttempt a;
    a.card = card_from_passage(passages_[0], "The card's passage.");
    a.card->bridge = std::make_shared<const records::InstantCard>(card_from_passage(passages_[5], "bridge"));
    a.flags.has_mismatch = has_mismatch;
    a.flags.soft_mismatch = soft;
    return a;
  }
};

TEST_F(EvidenceTest, ASoftMismatchKeepsTheCardsPassageAndAnotherDropsItWithoutAnExplanatoryCue) {
  const std::vector<std::string> with_card = {"card", "base", "bridge"};
  const std::vector<std::string> without_card = {"base", "bridge"};
  // "private" has no grant and "cv" is a session document, so neither is evidence; "extra" is a
  // heading passage that neither the card nor the bridge uses.
  EXPECT_EQ(ids_of(collect_evidence_passages(passages_, 6, kMain, attempt(false, false), "What runs?")), with_card);
  EXPECT_EQ(ids_of(collect_evidence_passages(passages_, 6, kMain, attempt(true, true), "What runs?")), with_card);
  // A mismatch that is not soft removes the card's passage alone; the synced base and the bridge's
  // passage stay.
  EXPECT_EQ(ids_of(collect_evidence_passages(passages_, 6, kMain, attempt(true, false), "What runs?")),
            without_card);
  // The flags are the same as in the check before; only the "Why" question brings the card's
  // passage back.
  EXPECT_EQ(ids_of(collect_evidence_passages(passages_, 6, kMain, attempt(true, false), "Why is it slow?")),
            with_card);
}

TEST_F(EvidenceTest, ExtraPassagesAppearOnlyForTheCardAndItsBridge) {
  AnswerAttempt no_card;
  // Without a card, passage "card" still qualifies as a main passage with a grant, but nothing
  // names the bridge's heading passage, so it drops out.
  EXPECT_EQ(ids_of(collect_evidence_passages(passages_, 6, kMain, no_card, "What runs?")),
            (std::vector<std::string>{"card", "base"}));
  // Only the first `count` passages are read.
  EXPECT_EQ(ids_of(collect_evidence_passages(passages_, 5, kMain, attempt(false, false), "What runs?")),
            (std::vector<std::string>{"card", "base"}));
  const auto evidence = collect_evidence_passages(passages_, 6, kMain, attempt(false, false), "What runs?");
  EXPECT_EQ(evidence[0].grant_id, std::optional<std::string>("grant-1"));
  EXPECT_EQ(evidence[1].origin, "synced_bundle");
}

TEST(RelatedQuestionsTest, AtMostFiveWithMayLeaveFromTheTiedPassage) {
  std::vector<PassageHit> passages = {
      hit("a", "local_folder",
          "How do deploys roll back?\nRun the rollback job.\nWhen do deploys pause?\nDuring the freeze.\n"
          "Who approves deploys?\nThe release lead.",
          "grant-1"),
      hit("b", "local_folder",
          "Where are deploys logged?\nIn the release log.\nWhy do deploys fail?\nMissing secrets.\n"
          "What blocks deploys?\nA red build."),
      hit("c", "synced_bundle", "How are deploys scheduled?\nBy the release calendar."),
  };
  const auto related = related_questions_for_card(passages, passages.size(), "When do deploys run?");
  // The passages hold seven questions, three in "a", three in "b" and one in "c", so the limit of
  // five is what cuts the list.
  ASSERT_EQ(related.size(), 5u);
  for (const auto& q : related) {
    // "b" is a local folder without a grant, so its questions may not leave; "a" has a grant and
    // "c" is synced.
    const bool from_b = q.relative_path == "b.md";
    EXPECT_EQ(q.may_leave, !from_b) << q.text;
    EXPECT_NE(q.text.find("deploys"), std::string::npos) << q.text;
  }
  // A count of zero means that no passage is read, whatever the vector holds.
  EXPECT_TRUE(related_questions_for_card(passages, 0, "When do deploys run?").empty());
}

TEST(SessionFileCardTest, TheComposedFormLooksOnlyInItsWindowAndKeepsAConfidentCard) {
  std::vector<PassageHit> passages = {
      hit("kept", "local_folder", "Kept notes."),
      hit("cv1", "session_file", " Studied at Leeds. "),
      hit("cv2", "session_file", "Graduated in 2018."),
  };
  // hit() gives each passage its own header; here both session files are put under one heading,
  // and their texts are expected to be joined.
  passages[2].context_header = passages[1].context_header;
  const std::string question = "Where did you study?";

  // A window of 1 covers only "kept", which is not a session file, so no card is made.
  const ComposedCard none = session_file_passages({}, false, passages, 3, 1, question);
  EXPECT_FALSE(none.card);
  // A window of 2 reaches "cv1" at index 1. The text still includes "cv2" at index 2, so the
  // window limits where the card is looked for, not which passages are joined into it.
  const ComposedCard composed = session_file_passages({}, false, passages, 3, 2, question);
  ASSERT_TRUE(composed.card);
  EXPECT_TRUE(composed.from_session_file);
  EXPECT_FALSE(composed.withheld);
  EXPECT_EQ(composed.card->chunk_id, "cv1");
  EXPECT_EQ(composed.card->text, "Studied at Leeds.\nGraduated in 2018.");
  // A question that does not address the listener gets nothing.
  EXPECT_FALSE(session_file_passages({}, false, passages, 3, 3, "Where is the office?").card);

  // A shown, confident card quoting a session file takes the joined text.
  ComposedCard shown{card_from_passage(passages[2], "Graduated in 2018."), false, false};
  const ComposedCard joined = session_file_passages(shown, true, passages, 3, 3, question);
  // The shown card keeps its own chunk, "cv2"; only its text is replaced by the joined one, and it
  // is not marked as coming from the session-file search.
  EXPECT_EQ(joined.card->chunk_id, "cv2");
  EXPECT_EQ(joined.card->text, "Studied at Leeds.\nGraduated in 2018.");
  EXPECT_FALSE(joined.from_session_file);
  // A withheld card is replaced by the first session file in the window.
  shown.withheld = true;
  // The other arguments are unchanged, so the move from "cv2" to "cv1" is due to the withheld flag
  // alone.
  EXPECT_EQ(session_file_passages(shown, true, passages, 3, 3, question).card->chunk_id, "cv1");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
