// Searching the session documents and merging their hits with folder hits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/panic.hpp"
#include "session_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::CV_NAME;
using testing::EmbedResult;
using testing::JD_NAME;

using Ids = std::vector<std::string>;

Ids ids(const std::vector<SearchHit>& hits) {
  Ids out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// Global section indices of the fixture as hit ids: the CV holds sections
// 0 to 16, the job description 17 to 23.
std::string id_of(std::size_t global) {
  return global < 17 ? "session:cv.pdf:" + std::to_string(global) : "session:job.txt:" + std::to_string(global - 17);
}
Ids ids_of(std::initializer_list<std::size_t> globals) {
  Ids out;
  for (std::size_t g : globals) out.push_back(id_of(g));
  return out;
}

const std::vector<float> QUERY = {1.0F, 0.0F, 0.0F, 0.0F};

class SessionDocsSearch : public ::testing::Test {
 protected:
  std::vector<SearchHit> search(std::string_view question, std::size_t limit = 20) {
    return session_docs_search(docs_, question, QUERY, limit);
  }
  SessionDocs docs_ = testing::cv_and_jd();
};

TEST_F(SessionDocsSearch, TopicQuestionThatIsOnlyAHintListsItsSectionsInDocumentOrder) {
  const auto hits = search("What are your skills?");
  EXPECT_EQ(ids(hits), ids_of({13, 14, 21}));
  // Listed twice to the fusion: once for the topic, once more for a question without terms.
  ASSERT_EQ(hits.size(), 3U);
  EXPECT_DOUBLE_EQ(hits[0].score, 2.0 / 61.0);
  EXPECT_DOUBLE_EQ(hits[2].score, 2.0 / 63.0);
}

TEST_F(SessionDocsSearch, ProfileQuestionBringsTheProfileSections) {
  docs_ = testing::index_or_die({{CV_NAME, testing::CV_TEXT},
                                 {JD_NAME, testing::JD_TEXT},
                                 {"notes.md", "About me\nClimbs on weekends and bakes bread.\n"}});
  EXPECT_EQ(ids(search("Tell me about yourself")), (Ids{id_of(2), "session:notes.md:0"}));
  // Other sections come in only through shared terms.
  // Terraform's section ties with the first profile section; key "2" sorts before "21".
  EXPECT_EQ(ids(search("Tell me about yourself and Terraform")), (Ids{id_of(2), id_of(21), "session:notes.md:0"}));
}

TEST_F(SessionDocsSearch, HintWordRestrictsCandidatesToItsHeadingsAndIsNotScored) {
  // "company" only points at the experience headings: "build", "payment" and
  // "system" are scored, and the summary and the role description, which
  // share them, are not candidates. Title lines fall behind their bullets.
  EXPECT_EQ(ids(search("Which company did you build the payment system at?")), ids_of({5, 4, 6, 7, 3, 9, 10, 8}));
  // Section 10 says "company", yet a question of the hint alone keeps document order.
  EXPECT_EQ(ids(search("Which company was it?")), ids_of({4, 5, 6, 7, 3, 9, 10, 8}));

  // Without experience headings every section may be a candidate.
  const SessionDocs jd = testing::index_or_die({{JD_NAME, testing::JD_TEXT}});
  EXPECT_EQ(ids(session_docs_search(jd, "Which company did you build the payment system at?", QUERY, 10)),
            (Ids{"session:job.txt:0", "session:job.txt:1"}));
}

TEST_F(SessionDocsSearch, AdjacentWordsMatchTheDocumentsCompound) {
  // "data" alone would find the summary; written together the pair is "database".
  EXPECT_EQ(ids(search("data base design")), ids_of({7, 19}));
  EXPECT_EQ(ids(search("data pipelines")), ids_of({2}));
}

// Three sections that share one term; the dense order reverses the index order.
EmbedResult embed_colours(std::string_view text) {
  if (text.find("red") != std::string_view::npos) return std::vector<float>{0.0F, 1.0F};
  if (text.find("green") != std::string_view::npos) return std::vector<float>{1.0F, 1.0F};
  return std::vector<float>{1.0F, 0.0F};
}

TEST(SessionDocsSearchOrder, QueryVectorOfAnotherLengthKeepsIndexOrder) {
  const SessionDocs docs = testing::index_or_die({{"c", "alpha red\n\nalpha green\n\nalpha blue\n"}}, embed_colours);
  const std::vector<float> matching = {1.0F, 0.0F}, other = {1.0F, 0.0F, 0.0F};

  const auto dense = session_docs_search(docs, "alpha", matching, 10);
  EXPECT_EQ(ids(dense), (Ids{"session:c:0", "session:c:2", "session:c:1"}));  // 0 and 2 tie, key order

  const auto flat = session_docs_search(docs, "alpha", other, 10);
  ASSERT_EQ(ids(flat), (Ids{"session:c:0", "session:c:1", "session:c:2"}));
  for (std::size_t r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(flat[r].score, 2.0 / (61.0 + static_cast<double>(r)));
}

EmbedResult embed_gamma_apart(std::string_view text) {
  if (text.find("gamma") != std::string_view::npos) return std::vector<float>{1.0F, 0.0F};
  return std::vector<float>{0.0F, 1.0F};
}

TEST(SessionDocsSearchOrder, EqualFusedScoresFollowTheKeysByteOrder) {
  std::string text;
  for (int i = 0; i <= 10; ++i) text += (i == 2 ? "alpha gamma" : i == 10 ? "alpha beta" : "filler delta") + std::string("\n\n");
  const SessionDocs docs = testing::index_or_die({{"d", text}}, embed_gamma_apart);
  ASSERT_EQ(docs.size(), 11U);
  // Section 10 wins the lexical arm and section 2 the dense arm: equal scores.
  const auto hits = session_docs_search(docs, "alpha beta", std::vector<float>{1.0F, 0.0F}, 10);
  ASSERT_EQ(ids(hits), (Ids{"session:d:10", "session:d:2"}));
  EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST_F(SessionDocsSearch, EntryTitleFusedAboveItsBulletsLandsAfterTheLowest) {
  // Fused 3, 5, 2, 6, 7: the summary mentions Berlin and leads the flat dense arm.
  EXPECT_EQ(ids(search("Acme Berlin")), ids_of({5, 2, 6, 7, 3}));
  // A title line whose bullet already ranks above it stays.
  EXPECT_EQ(ids(search("fraud Globex")), ids_of({10, 8}));
}

TEST_F(SessionDocsSearch, LimitCutsTheListAndEmptyInputGivesNothing) {
  EXPECT_EQ(ids(search("Which company was it?", 3)), ids_of({4, 5, 6}));
  EXPECT_TRUE(search("Which company was it?", 0).empty());
  // The walk that keeps title lines behind their bullets settles only the
  // positions a limit keeps: every limit gives a prefix of the full list.
  for (const char* question : {"Which company was it?", "Acme Berlin", "Which company did you build the payment system at?"}) {
    const Ids all = ids(search(question, 100));
    for (std::size_t limit = 1; limit <= all.size(); ++limit) {
      EXPECT_EQ(ids(search(question, limit)), Ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit)))
          << question << " " << limit;
    }
  }
  EXPECT_TRUE(session_docs_search(SessionDocs{}, "What are your skills?", QUERY, 10).empty());
  const SessionDocs blank = testing::index_or_die({{"empty.txt", ""}, {"dashes.txt", "--\n\n  \n"}});
  EXPECT_EQ(blank.size(), 0U);
  EXPECT_TRUE(session_docs_search(blank, "What are your skills?", QUERY, 10).empty());
  EXPECT_TRUE(search("").empty());
  EXPECT_TRUE(search("nothing here matches").empty());
}

TEST_F(SessionDocsSearch, HitsCarryTheSectionAsASessionFilePassage) {
  const auto hits = search("fraud Globex", 1);
  ASSERT_EQ(hits.size(), 1U);
  SearchHit want;
  want.id = "session:cv.pdf:10";
  want.source_id = "session-files";
  want.relative_path = "cv.pdf";
  want.text = docs_.sections[10].text;
  want.context_header = "Experience · Globex · Munich · Engineer · 2016 – 2019";
  want.origin = "session_file";
  want.score = hits[0].score;
  want.holds_words = true;  // it holds "fraud" and "Globex"
  EXPECT_EQ(hits[0], want);
  EXPECT_GT(hits[0].score, 0.0);
}

TEST_F(SessionDocsSearch, HeadingPartIsTheTitleUpToTheFirstSeparator) {
  const auto section = [](std::string title) { return SessionSection{"d", std::move(title), "text", 0}; };
  EXPECT_TRUE(is_profile_section(section("Summary")));
  EXPECT_TRUE(is_profile_section(section("About Me · Jane Doe")));
  EXPECT_FALSE(is_profile_section(section("About The Role")));
  EXPECT_FALSE(is_profile_section(section("Jane Doe · Summary")));
  EXPECT_FALSE(is_profile_section(section("")));

  const std::vector<std::string_view> experience = {"education", "experience"};
  EXPECT_TRUE(docs_.section_heading_in(experience, 5));  // "Experience · Acme Corp · ..."
  EXPECT_TRUE(docs_.section_heading_in(experience, 11));
  EXPECT_FALSE(docs_.section_heading_in(experience, 2));
  EXPECT_THROW(docs_.section_heading_in(experience, docs_.size()), Panic);
}

TEST_F(SessionDocsSearch, ThreadsShareOneBuiltValue) {
  const Ids want = ids(search("Which company did you build the payment system at?"));
  std::vector<Ids> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) g = ids(search("Which company did you build the payment system at?"));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

SearchHit folder_hit(std::string id, double score) {
  SearchHit h;
  h.id = std::move(id);
  h.source_id = "notes";
  h.relative_path = "notes/" + h.id;
  h.text = "folder text";
  h.page = 3;
  h.code = CodeSpan{"rust", 1, 9};
  h.read_with_cloud = true;
  h.duplicate_paths = {"copy.md"};
  h.score = score;
  return h;
}

TEST(SessionDocsMergeHits, PassesOneSideThroughOrFusesBothByKey) {
  const SessionDocs docs = testing::cv_and_jd();
  const auto session = session_docs_search(docs, "Acme Berlin", QUERY, 10);
  ASSERT_GE(session.size(), 3U);
  const std::vector<SearchHit> folder = {folder_hit("a", 0.9), folder_hit("b", 0.5), folder_hit("c", 0.1)};

  // No session hits: the folder hits as they are, even beyond n.
  EXPECT_EQ(session_docs_merge_hits(folder, {}, 2), folder);
  // No folder hits: the first n session hits, scores untouched.
  EXPECT_EQ(session_docs_merge_hits({}, session, 2), (std::vector<SearchHit>{session[0], session[1]}));
  EXPECT_TRUE(session_docs_merge_hits({}, {}, 2).empty());

  // Both: fused by rank; equal scores in key order ("notes:" before "session-files:").
  const auto merged = session_docs_merge_hits(folder, session, 4);
  ASSERT_EQ(ids(merged), (Ids{"a", session[0].id, "b", session[1].id}));
  SearchHit want = folder[0];
  want.score = 1.0 / 61.0;
  EXPECT_EQ(merged[0], want);
  want = session[1];
  want.score = 1.0 / 62.0;
  EXPECT_EQ(merged[3], want);

  // A key in both lists keeps its folder hit, with both arms' share.
  SearchHit twin = folder[1];
  twin.text = "the session's copy";
  const auto twins = session_docs_merge_hits(folder, {twin}, 10);
  ASSERT_EQ(ids(twins), (Ids{"b", "a", "c"}));
  EXPECT_EQ(twins[0].text, "folder text");
  EXPECT_DOUBLE_EQ(twins[0].score, 1.0 / 62.0 + 1.0 / 61.0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
