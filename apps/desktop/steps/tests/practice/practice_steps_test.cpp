// Practice material and asked questions: session-file passages by topic hit,
// matches and position; a note source's passages; the lines that count; the
// asked questions deduplicated, ordered and paged; session-file lines.
#include <gtest/gtest.h>

#include "core-algo/text/unicode.hpp"
#include "passage_fixtures.hpp"
#include "steps/practice.hpp"

namespace bv::steps {
namespace {
namespace BV_UNITY_ID {

// The id and heading path are filled with a word that must not show up: passages are named by the
// file's id and the chunk's position, and take their header from context_header.
core_algo::TextChunk chunk(std::string text, std::string header = "Notes", std::uint32_t page = 1) {
  core_algo::TextChunk c;
  c.id = "ignored";
  c.heading_path = {"ignored"};
  c.text = std::move(text);
  c.context_header = std::move(header);
  c.page = page;
  return c;
}

std::vector<std::string> ids_of(const std::vector<records::PassageHit>& ps) { return testing::chunk_ids_of(ps); }

// Scoring keeps the input order, so scored[i] belongs to chunks[i]; the ranking happens only in
// collect_feedback_passages.
TEST(SessionFileMaterial, TopicHitRanksAboveMatchesThenMatchesThenPosition) {
  const core_algo::WordSet question = core_algo::coverage_token_set("How did you scale the payment service?");
  std::vector<core_algo::TextChunk> chunks = {
      chunk("Unrelated words about gardening and weather."),
      chunk("We scaled the payment service to millions of payments.", "Experience"),
      chunk("Nothing shared here at all.", "Kubernetes Migration"),  // topic in the header only
      chunk("The payment service handled refunds."),
      chunk("The payment service handled disputes."),
      chunk("A kubernetes cluster ran everything.", "Infra"),  // topic in the text
  };
  // The topic is given in lower case while the header of chunk 2 has "Kubernetes", so the match
  // ignores case. The file's name is padded to show that it is trimmed before it becomes the path.
  auto scored = score_session_file_chunks(chunks, question, std::string_view("kubernetes"), "cv-1", "  My CV  ");
  ASSERT_EQ(scored.size(), 6u);
  EXPECT_EQ(scored[0].matches, 0u);
  // The counts are compared with each other, not with fixed numbers, so the test relies only on
  // the order they produce.
  EXPECT_GT(scored[1].matches, scored[3].matches);
  EXPECT_EQ(scored[3].matches, scored[4].matches);
  EXPECT_TRUE(scored[2].topic_hit);
  EXPECT_TRUE(scored[5].topic_hit);
  EXPECT_FALSE(scored[1].topic_hit);

  const records::PassageHit& p = scored[1].passage;
  EXPECT_EQ(p.chunk_id, "cv-1:1");
  EXPECT_EQ(p.source_id, "cv-1");
  EXPECT_EQ(p.relative_path, "My CV");
  EXPECT_EQ(p.context_header, "Experience");
  EXPECT_EQ(p.text, chunks[1].text);
  EXPECT_EQ(p.origin, "session_file");
  EXPECT_EQ(p.page, 1u);
  EXPECT_DOUBLE_EQ(p.score, 0.05);
  // The optional fields must be empty and the cloud flag false, since nothing in a session-file
  // chunk fills them.
  EXPECT_FALSE(p.cloud_read_grant_id || p.code || p.previous || p.next || p.injection_flag || p.read_with_cloud);

  // The topic hits 2 and 5 lead. Then comes 1 with its higher match count, then 3 and 4, which are
  // equal and so stay in position order, and last 0, which matches nothing.
  EXPECT_EQ(ids_of(collect_feedback_passages(scored)),
            (std::vector<std::string>{"cv-1:2", "cv-1:5", "cv-1:1", "cv-1:3", "cv-1:4", "cv-1:0"}));

  // No topic, or an empty one, hits nothing.
  for (std::optional<std::string_view> topic : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    // A plain substring search finds the empty string in any text, so an empty topic needs its own
    // case or all six chunks would count as hits.
    for (const ScoredChunk& s : score_session_file_chunks(chunks, question, topic, "cv-1", "CV")) EXPECT_FALSE(s.topic_hit);
  }
}

TEST(SessionFileMaterial, ThirtyChunksGiveTwelvePassagesNamedByPosition) {
  const core_algo::WordSet question = core_algo::coverage_token_set("Tell me about latency budgets");
  std::vector<core_algo::TextChunk> chunks;
  // The matching chunks are 3, 10, 17 and 24. They come first, and the remaining eight of the
  // twelve places go to the earliest filler chunks, 0 to 8 without 3.
  for (int i = 0; i < 30; ++i) chunks.push_back(chunk(i % 7 == 3 ? "latency budgets matter" : "plain filler text"));
  const auto got = collect_feedback_passages(score_session_file_chunks(chunks, question, std::nullopt, "f", "CV"));
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"f:3", "f:10", "f:17", "f:24", "f:0", "f:1", "f:2", "f:4", "f:5",
                                                   "f:6", "f:7", "f:8"}));
  EXPECT_TRUE(collect_feedback_passages({}).empty());
}

// No source id means no filter, so the first six of the sixteen passages come back. An empty
// source id is a filter that equals none of them and gives nothing.
TEST(NoteMaterial, PassagesOfTheSourceExactlyAtMostSix) {
  std::vector<records::PassageHit> ps;
  for (int i = 0; i < 16; ++i) {
    records::PassageHit p = testing::passage(std::to_string(i), "local_folder");
    // Every third passage has the exact id. The others carry a longer id that starts with it and
    // the same letters in upper case, so a prefix match or one that ignores case would let them
    // in.
    p.source_id = i % 3 == 1 ? "src-1x" : (i % 3 == 2 ? "SRC" : "src");
    ps.push_back(std::move(p));
  }
  auto got = passages_of_source(ps, std::string_view("src"));
  // The multiples of three up to 15 are exactly six, so the last one still fits under the limit.
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"0", "3", "6", "9", "12", "15"}));
  got = passages_of_source(ps, std::nullopt);
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_TRUE(passages_of_source(ps, std::string_view("")).empty());
}

TEST(SubstantiveLines, HeadingsTitlesAndShortLinesDropped) {
  // Each dropped line stands for one reason: a heading with text, a heading mark alone, a title
  // without a sentence, a sentence that is too short, and an empty line. The two long sentences
  // stay in their order.
  const std::vector<std::string> lines = {
      "# Deployment",
      "### ",
      "Release Checklist Overview",
      "Deploy quickly.",
      "We deploy the service behind a canary before the full rollout.",
      "",
      "Rollbacks restore the previous container image within minutes.",
  };
  EXPECT_EQ(keep_substantive_lines(lines),
            (std::vector<std::string>{"We deploy the service behind a canary before the full rollout.",
                                      "Rollbacks restore the previous container image within minutes."}));
}

// Stands in for practice's id: the lower-cased text with collapsed spaces.
std::string id_of(std::string_view trimmed) {
  std::string key;
  // A space is added only after a character that is not one, so leading spaces vanish and runs
  // shrink to one: "What is  Rust?" gives "what is rust?". One trailing space would survive, so
  // the text has to come in trimmed.
  for (char c : core_algo::to_lowercase(trimmed))
    if (c != ' ' || (!key.empty() && key.back() != ' ')) key += c;
  return key;
}

// The first row of an id supplies both the text and the time: the Rust question keeps 300 and its
// own spelling, and the row at 280 adds nothing. With the newest rows first, as here, that is the
// latest asking.
TEST(AskedQuestions, BlankRowsSkippedAndTheFirstOfEachIdKept) {
  std::vector<AskedRow> rows = {
      {"  What is  Rust? ", 300}, {"   ", 290}, {"what is rust?", 280}, {"Why Go?", 270}, {"", 260}, {"WHY GO?", 250},
  };
  // Collects what the id function is handed: the ends are trimmed, but the inner double space is
  // still there, so folding it is up to that function.
  std::vector<std::string> trimmed_seen;
  const auto got = collect_asked_records(rows, [&](std::string_view t) {
    trimmed_seen.emplace_back(t);
    return id_of(t);
  });
  EXPECT_EQ(got, (std::vector<AskedQuestion>{{"what is rust?", "What is  Rust?", 300}, {"why go?", "Why Go?", 270}}));
  EXPECT_EQ(trimmed_seen.front(), "What is  Rust?");
  const auto views = question_id_views(got);
  EXPECT_EQ(views, (std::vector<std::string_view>{"what is rust?", "why go?"}));
  // The views point into the ids of the records and copy nothing, so the records must outlive them
  // and stay unchanged while they are in use.
  EXPECT_EQ(views[0].data(), got[0].id.data());
}

records::PracticeQuestionStats stats(std::string id, std::int64_t attempts) {
  records::PracticeQuestionStats s;
  s.question.id = std::move(id);
  s.question.origin = "asked";
  s.attempts = attempts;
  return s;
}

TEST(AskedQuestions, FilteredWithLastAttemptsSortedAndPaged) {
  // Attempts belong to questions by index. The list is one shorter than the questions, and a
  // question past its end counts as never attempted.
  std::vector<AskedQuestion> asked = {{"c", "C?", 100}, {"a", "A?", 300}, {"skip", "S?", 500},
                                      {"b", "B?", 300}, {"d", "D?", 200}};
  const std::vector<std::optional<LastAttempt>> attempts = {LastAttempt{0.5, false, 90, 2}, std::nullopt,
                                                            std::nullopt, std::nullopt};  // one short
  std::vector<std::pair<std::string, std::int64_t>> seen;
  // The callback decides which questions become records: returning nullopt leaves one out. It is
  // called for all five, the rejected one included.
  auto records = collect_unasked_questions(asked, attempts, [&](const AskedQuestion& q, const std::optional<LastAttempt>& last)
                                                                -> std::optional<records::PracticeQuestionStats> {
    seen.emplace_back(q.id, last ? last->attempts : 0);
    if (q.id == "skip") return std::nullopt;
    return stats(q.id, last ? last->attempts : 0);
  });
  // The rejected question still uses up its place in the attempts, so b reads index 3 and d, at
  // index 4, finds none.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{{"c", 2}, {"a", 0}, {"skip", 0}, {"b", 0}, {"d", 0}}));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].asked_at_ms, 100);

  // a and b were both asked at 300 without attempts, so the id decides between them; d follows
  // with 200. c has two attempts and goes behind those with none.
  sort_asked_question_records(records);
  std::vector<std::string> order;
  for (const auto& r : records) order.push_back(r.stats.question.id);
  // No attempts first, the later asked first, the id breaking the tie.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c"}));

  // Pages are cut from the records as sorted above. A missing offset starts at the first row.
  auto page = [&](std::optional<std::uint64_t> offset, std::uint64_t limit) {
    std::vector<std::string> ids;
    for (const auto& s : collect_asked_question_rows(records, offset, limit)) ids.push_back(s.question.id);
    return ids;
  };
  EXPECT_EQ(page(std::nullopt, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page(2, 10), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(page(3, 1), (std::vector<std::string>{"c"}));
  // An offset equal to the number of rows is already past the end and gives an empty page, not an
  // error.
  EXPECT_TRUE(page(4, 10).empty());
  EXPECT_TRUE(page(UINT64_MAX, UINT64_MAX).empty());
  EXPECT_TRUE(page(0, 0).empty());
  // In 64 bits 1 + UINT64_MAX wraps to 0, so an end computed by plain addition would yield no
  // rows. The limit has to be held against the three rows that remain.
  EXPECT_EQ(page(1, UINT64_MAX).size(), 3u);
}

// Attempts are looked up by the candidate's place in the input, not in the result: h2 comes out
// first but reads index 1 with its four attempts. h3 lies past the end of the list and counts as
// having none.
TEST(NoteQuestions, CandidatesThatPassWithTheirAttempts) {
  std::vector<core_algo::PracticeQuestion> candidates(3);
  candidates[0].id = "h1";
  candidates[1].id = "h2";
  candidates[2].id = "h3";
  const std::vector<std::optional<LastAttempt>> attempts = {std::nullopt, LastAttempt{0.9, false, 50, 4}};
  const auto got = collect_note_questions(candidates, attempts, [](const core_algo::PracticeQuestion& q,
                                                                   const std::optional<LastAttempt>& last)
                                                                    -> std::optional<records::PracticeQuestionStats> {
    if (q.id == "h1") return std::nullopt;
    return stats(q.id, last ? last->attempts : 0);
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].question.id, "h2");
  EXPECT_EQ(got[0].attempts, 4);
  EXPECT_EQ(got[1].question.id, "h3");
  EXPECT_EQ(got[1].attempts, 0);
}

// A line break ends a line and does not open another: "one\n" is one line, "\n" is one empty line,
// and empty text has none. Only one carriage return is taken off before the break, so "é\r\r\n"
// keeps the other.
TEST(SessionFileLines, LineEndsWithAndWithoutCarriageReturns) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    V want;
  } cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"one\n", {"one"}},
      {"", {}},
      {"\n", {""}},
      {"x\r", {"x\r"}},  // a "\r" counts only before "\n"
      {"\r\n\r\n", {"", ""}},
      {"é\r\r\nü", {"é\r", "ü"}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_session_file_texts(c.text), c.want) << c.text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::steps
