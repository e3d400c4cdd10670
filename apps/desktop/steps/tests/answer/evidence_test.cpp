// The evidence of an answer card: which passages may leave the machine, the
// card's own passage kept out on an untolerated subject mismatch, the two
// ranges, the grant id and the card's passage text.
#include <gtest/gtest.h>

#include <memory>

#include "passage_fixtures.hpp"
#include "steps/answer.hpp"

namespace bv::steps {
namespace {
namespace BV_UNITY_ID {

using testing::chunk_ids_of;
using testing::passage;
using Ids = std::vector<std::string>;

// A synced base leaves without a grant, a folder only with a non-empty one, and a session file not
// even with one. The origin is compared exactly: "Local_folder" with a grant stays, and so does an
// empty origin. An empty grant string counts as no grant.
TEST(CloudLeaveRule, OnlySyncedBasesAndGrantedFoldersLeave) {
  struct Case {
    const char* origin;
    std::optional<std::string> grant;
    bool leaves;
  } cases[] = {
      {"synced_bundle", std::nullopt, true}, {"local_folder", std::nullopt, false}, {"local_folder", "", false},
      {"local_folder", "consent-1", true},   {"session_file", "consent-1", false},  {"Local_folder", "consent-1", false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_leave(passage("p", c.origin, c.grant)), c.leaves) << c.origin << " " << c.grant.value_or("<none>");
}

// Positions: 0 granted folder, 1 session file, 2 synced base, 3 folder without
// grant, 4 and 5 synced bases.
std::vector<records::PassageHit> ranked() {
  // With n = 6 and k = 3 the first range is a, b, c, and b falls out as a session file. That
  // leaves d, e, f for the second range, where d may not leave either, so a card on e or f shows
  // whether that range is searched.
  return {passage("a", "local_folder", "g-a"), passage("b", "session_file"), passage("c", "synced_bundle"),
          passage("d", "local_folder"),        passage("e", "synced_bundle"), passage("f", "synced_bundle")};
}

records::InstantCard card_of(std::string chunk_id, std::string card_passage = "") {
  records::InstantCard c;
  c.chunk_id = std::move(chunk_id);
  c.passage = std::move(card_passage);
  return c;
}

// The first n passages are considered. Those before k are taken when they may leave; those from k
// to n only when their chunk id is the card's or its bridge's. A k above n is cut to n: with n = 2
// and k = 10 only a is left, as b is a session file. An n above the list's size ends at the list.
TEST(EvidencePassages, RangesCardIdsAndExclusion) {
  records::InstantCard bridged = card_of("a");
  // The bridge is a second card held inside the first, and its chunk id counts beside the outer
  // one. f sits at index 5, past k = 3 but inside n = 6, so it can enter only through the bridge.
  bridged.bridge = std::make_shared<records::InstantCard>(card_of("f"));
  const AnswerMismatch none{};
  // The flags are found and tolerated, in that order. Only found without tolerated shuts the
  // card's passage out.
  const AnswerMismatch untolerated{true, false};
  const AnswerMismatch tolerated{true, true};
  // An excluded passage is not made up for from later ranks: without a the result is just c, not c
  // and e. The exclusion needs a card to name the passage, and it does not apply to an explanatory
  // question such as "Why does it fail?", where a stays in.
  struct Case {
    const char* name;
    std::size_t n, k;
    std::optional<records::InstantCard> card;
    AnswerMismatch mismatch;
    const char* question;
    Ids want;
  } cases[] = {
      {"no card: only the first range", 6, 3, std::nullopt, none, "What is it?", {"a", "c"}},
      {"card beyond k within n", 6, 3, card_of("e"), none, "What is it?", {"a", "c", "e"}},
      {"card beyond n", 5, 3, card_of("f"), none, "What is it?", {"a", "c"}},
      {"card of a passage that may not leave", 6, 3, card_of("d"), none, "What is it?", {"a", "c"}},
      {"bridge card beyond k", 6, 3, bridged, none, "What is it?", {"a", "c", "f"}},
      {"k above n", 2, 10, std::nullopt, none, "What is it?", {"a"}},
      {"n above the passages", 60, 3, card_of("f"), none, "What is it?", {"a", "c", "f"}},
      {"nothing considered", 0, 3, card_of("a"), none, "What is it?", {}},
      {"untolerated mismatch excludes the card", 6, 3, card_of("a"), untolerated, "What is it?", {"c"}},
      {"excluded in the second range too", 6, 3, card_of("e"), untolerated, "What is it?", {"a", "c"}},
      {"tolerated mismatch", 6, 3, card_of("a"), tolerated, "What is it?", {"a", "c"}},
      {"explanatory question", 6, 3, card_of("a"), untolerated, "Why does it fail?", {"a", "c"}},
      {"mismatch without a card", 6, 3, std::nullopt, untolerated, "What is it?", {"a", "c"}},
  };
  const auto passages = ranked();
  // Comparing id lists checks the order too: a passage let in by the card keeps its rank and
  // follows the first range.
  for (const Case& c : cases)
    EXPECT_EQ(chunk_ids_of(collect_evidence_passages(passages, c.n, c.k, c.card, c.mismatch, c.question)), c.want)
        << c.name;
}

// The passage under test is c, at index 2 of the input and index 1 of the result, because b is
// dropped between a and c.
TEST(EvidencePassages, GrantIdOnlyForFoldersAndFieldsCopied) {
  auto passages = ranked();
  passages[2].cloud_read_grant_id = "stray";  // a synced base never shows a grant
  passages[2].page = 4;
  passages[2].code = records::CodeSpan{"go", 3, 9};
  passages[2].read_with_cloud = true;
  // The empty braces give a mismatch with both flags false, so nothing is excluded, and without a
  // card the second range adds nothing.
  auto got = collect_evidence_passages(passages, 6, 3, std::nullopt, {}, "What is it?");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].grant_id, "g-a");
  EXPECT_EQ(got[1].grant_id, std::nullopt);
  const records::EvidencePassage& c = got[1];
  EXPECT_EQ(c.text, "text of c");
  EXPECT_EQ(c.context_header, "Header c");
  EXPECT_EQ(c.origin, "synced_bundle");
  EXPECT_EQ(c.source_id, "src-c");
  EXPECT_EQ(c.relative_path, "notes/c.md");
  EXPECT_EQ(c.page, 4u);
  // Stops the test here when the span is missing, since the next line reads through the optional.
  ASSERT_TRUE(c.code);
  EXPECT_EQ(c.code->line_end, 9u);
  EXPECT_TRUE(c.read_with_cloud);
}

// The card's text takes the place of the passage's only for the chunk the card names, and only
// when the two differ after trimming. The passage c checks that the others keep their text.
TEST(EvidencePassages, CardPassageTextReplacesADifferingPassage) {
  auto passages = ranked();
  // The spaces and the line break make the raw strings unequal, so an untrimmed comparison would
  // wrongly swap in the card's text in the first case.
  passages[0].text = "  The answer passage.\n";
  passages[2].text = "Untouched.";
  struct Case {
    const char* card_passage;
    const char* want;
  } cases[] = {
      {"The answer passage.", "  The answer passage.\n"},  // equal once trimmed: the passage's own text
      {"The card's cut of it.", "The card's cut of it."},
  };
  for (const Case& c : cases) {
    auto got = collect_evidence_passages(passages, 6, 3, card_of("a", c.card_passage), {}, "What is it?");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, c.want);
    EXPECT_EQ(got[1].text, "Untouched.");
  }
}

// Without a mismatch both flags are false, whatever the other two inputs say. Three kinds are
// tolerated even with covers and conflict both false. QuestionNameUnsupported needs both to be
// true, and either one alone is not enough. The last three kinds are not tolerated even with both.
TEST(AnswerMismatchFlags, ToleratedKinds) {
  using K = core_algo::SubjectMismatchKind;
  struct Case {
    std::optional<K> kind;
    bool covers, conflict;
    AnswerMismatch want;
  } cases[] = {
      {std::nullopt, true, true, {false, false}},
      {K::CodeTokenInProse, false, false, {true, true}},
      {K::CountWithoutNumber, false, false, {true, true}},
      {K::TermMissing, false, false, {true, true}},
      {K::QuestionNameUnsupported, true, true, {true, true}},
      {K::QuestionNameUnsupported, true, false, {true, false}},
      {K::QuestionNameUnsupported, false, true, {true, false}},
      {K::SubjectAfterSentence, true, true, {true, false}},
      {K::OtherSubjectNamed, true, true, {true, false}},
      {K::PassageNamesOther, true, true, {true, false}},
  };
  for (const Case& c : cases) {
    core_algo::InstantAnswer a;
    // A row without a kind leaves the member as a new answer has it, which must read as no
    // mismatch found.
    if (c.kind) a.subject_mismatch = core_algo::SubjectMismatch{*c.kind, std::nullopt};
    a.covers_question_subject = c.covers;
    // The answer stores the negated flag, so a row with conflict true sets no_value_conflict to
    // false.
    a.no_value_conflict = !c.conflict;
    const AnswerMismatch got = answer_mismatch(a);
    // The kind is printed as its number. The row without a kind prints 0, the value of K{}.
    EXPECT_EQ(got.found, c.want.found) << static_cast<int>(c.kind.value_or(K{}));
    EXPECT_EQ(got.tolerated, c.want.tolerated) << static_cast<int>(c.kind.value_or(K{}));
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::steps
