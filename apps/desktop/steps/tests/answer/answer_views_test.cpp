// The builder's passage views and keys, related questions, match bands and
// the session-file context of an answer.
#include <gtest/gtest.h>

#include "passage_fixtures.hpp"
#include "steps/answer.hpp"

namespace bv::steps {
namespace {
namespace BV_UNITY_ID {

using testing::passage;

// The fixture supplies "src-a" and "notes/a.md" for "a". The changed passages show that the key is
// a plain join: an empty path still leaves the slash, and colons, slashes and accented letters are
// not escaped.
TEST(PassageViews, KeysJoinSourceAndPathAsTheyStand) {
  std::vector<records::PassageHit> ps = {passage("a", "local_folder"), passage("b", "local_folder"),
                                         passage("c", "local_folder")};
  ps[1].relative_path = "";
  ps[2].source_id = "s:1/é";
  ps[2].relative_path = "dir/x:y.md";
  EXPECT_EQ(passage_path_keys(ps), (std::vector<std::string>{"src-a/notes/a.md", "src-b/", "s:1/é/dir/x:y.md"}));
  EXPECT_TRUE(passage_path_keys({}).empty());
}

// Comparing data() pointers, not contents, proves that the views borrow: a copy would have equal
// text at another address.
TEST(PassageViews, ViewsBorrowPassagesAndKeysWithTheirNeighbours) {
  std::vector<records::PassageHit> ps = {passage("a", "local_folder"), passage("b", "synced_bundle"),
                                         passage("c", "session_file")};
  ps[1].previous = "before b";
  ps[1].next = "after b";
  // An empty neighbour must stay distinct from a missing one, as the last two checks on views[2]
  // require.
  ps[2].next = "";
  const auto keys = passage_path_keys(ps);
  const auto views = passage_summaries(ps, keys, 0, ps.size());
  ASSERT_EQ(views.size(), 3u);
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].label.data(), ps[i].chunk_id.data());
    EXPECT_EQ(views[i].path.data(), keys[i].data());
    EXPECT_EQ(views[i].text.data(), ps[i].text.data());
  }
  EXPECT_EQ(views[0].previous_text, std::nullopt);
  EXPECT_EQ(views[0].next_text, std::nullopt);
  EXPECT_EQ(views[1].previous_text, "before b");
  EXPECT_EQ(views[1].next_text, "after b");
  EXPECT_EQ(views[2].previous_text, std::nullopt);
  EXPECT_EQ(views[2].next_text, "");

  // The range is cut to the shorter list; an empty or reversed range gives nothing.
  EXPECT_EQ(passage_summaries(ps, std::span(keys).first(2), 0, 99).size(), 2u);
  // Views start at the given index, not at the front of the list.
  EXPECT_EQ(passage_summaries(ps, keys, 1, 3).front().label, "b");
  EXPECT_TRUE(passage_summaries(ps, keys, 2, 2).empty());
  EXPECT_TRUE(passage_summaries(ps, keys, 3, 1).empty());
  EXPECT_TRUE(passage_summaries(ps, keys, 7, 9).empty());
}

TEST(RelatedQuestions, FirstFiveWithTheirPassagesLeaveRule) {
  const std::vector<records::PassageHit> ps = {passage("a", "local_folder", "g"), passage("b", "session_file"),
                                               passage("c", "local_folder", "")};
  std::vector<core_algo::RelatedCandidate> items = {
      {"Q0?", "p0", 0}, {"Q1?", "p1", 1}, {"Q2?", "p2", 2}, {"Q3?", "p3", 3}, {"Q4?", "p4", 99}, {"Q5?", "p5", 0},
  };
  const auto got = collect_related_questions(items, ps);
  ASSERT_EQ(got.size(), 5u);
  // Item 0 has a grant, 1 is a session file and 2 has an empty grant. Item 3 names index 3 of a
  // three-passage list, the first index out of range, and item 4 is far outside. Item 5 would be
  // allowed but falls to the limit of five.
  const bool want_leave[] = {true, false, false, false, false};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, items[i].text);
    EXPECT_EQ(got[i].relative_path, items[i].relative_path);
    EXPECT_EQ(got[i].may_leave, want_leave[i]) << i;
  }
  EXPECT_TRUE(collect_related_questions({}, ps).empty());
}

// The input is deliberately out of order, so the checks cover both the mapping (0 strong, 1 good,
// 2 weak) and that the order is kept.
TEST(MatchBands, StrengthBytesNameTheirBands) {
  const auto got = label_texts_by_kind({{"c2", 2}, {"c0", 0}, {"c1", 1}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chunk_id, "c2");
  EXPECT_EQ(got[0].band, records::MatchStrength::Weak);
  EXPECT_EQ(got[1].band, records::MatchStrength::Strong);
  EXPECT_EQ(got[2].band, records::MatchStrength::Good);
}

TEST(SessionFileContext, FirstThreeOfTheSameSectionTrimmed) {
  auto in_section = [](std::string id, std::string text, std::string origin = "session_file") {
    records::PassageHit p = passage(std::move(id), std::move(origin));
    p.context_header = "Experience";
    p.text = std::move(text);
    return p;
  };
  // With the first passage as reference, "2" is left out for its origin and "4" for its header.
  // "6" qualifies but comes after three others.
  std::vector<records::PassageHit> ps = {
      in_section("1", "  first \n"),        in_section("2", "folder", "local_folder"),
      in_section("3", "\tsecond"),          passage("4", "session_file"),
      in_section("5", "third"),             in_section("6", "fourth"),
  };
  EXPECT_EQ(session_file_items(ps, ps[0]), "first\nsecond\nthird");
  // The reference's own section decides: no other passage shares the fixture's header, so only its
  // text comes back.
  EXPECT_EQ(session_file_items(ps, ps[3]), "text of 4");
  EXPECT_EQ(session_file_items(std::span(ps).first(2), ps[0]), "first");
  // The reference need not be in the list; a section with no passages gives an empty text.
  records::PassageHit other = passage("x", "session_file");
  other.context_header = "Skills";
  EXPECT_EQ(session_file_items(ps, other), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::steps
