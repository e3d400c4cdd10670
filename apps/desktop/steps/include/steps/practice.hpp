#pragma once
// The list steps of practice: the material of a session-file or note answer,
// the lines that count for coverage, and the questions asked in earlier
// private sessions, deduplicated, ordered and paged. Practice hands in its
// own filters, its question id and the last attempts it looked up.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/chunking/prose_chunker.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "core-algo/text/coverage.hpp"
#include "records/args.hpp"
#include "records/results.hpp"

namespace bv::steps {

inline constexpr std::size_t kFeedbackPassages = 12;
inline constexpr std::size_t kSourcePassages = 6;
inline constexpr double kSessionFilePassageScore = 0.05;

struct ScoredChunk {
  std::size_t matches = 0;   // the chunk's coverage tokens found in the question's set
  std::size_t position = 0;  // index of the chunk in its file
  bool topic_hit = false;
  records::PassageHit passage;
};

// One scored passage per chunk of one session file, in chunk order. The
// topic comes lower-cased; none or an empty one never hits. The passage id
// is "{source id}:{position}", the path the label trimmed.
std::vector<ScoredChunk> score_session_file_chunks(std::vector<core_algo::TextChunk> chunks,
                                                   const core_algo::WordSet& question_tokens,
                                                   std::optional<std::string_view> topic, std::string_view source_id,
                                                   std::string_view label);

// The first 12 passages by topic hit, then more matches, then lower position.
std::vector<records::PassageHit> collect_feedback_passages(std::vector<ScoredChunk> scored);

// The passages of that source (every one when none is named), at most 6.
std::vector<records::PassageHit> passages_of_source(std::vector<records::PassageHit> passages,
                                                    std::optional<std::string_view> source_id);

// The lines that are neither headings nor title-like and hold more than two
// coverage tokens.
std::vector<std::string> keep_substantive_lines(std::vector<std::string> lines);

// A question of an earlier private session with the end time of the latest
// session that asked it.
struct AskedRow {
  std::string question;
  std::int64_t asked_at_ms = 0;
};

struct AskedQuestion {
  std::string id;
  std::string text;  // trimmed
  std::int64_t asked_at_ms = 0;
  bool operator==(const AskedQuestion&) const = default;
};

// Rows in order; a blank question is skipped, and so is a row whose id an
// earlier row already gave.
std::vector<AskedQuestion> collect_asked_records(std::vector<AskedRow> rows, const records::QuestionIdFn& question_id);

std::vector<std::string_view> question_id_views(std::span<const AskedQuestion> asked);

// The latest attempt at one question, with the question's attempt count.
struct LastAttempt {
  std::optional<double> coverage;
  bool no_answer = false;
  std::optional<std::int64_t> practised_at_ms;
  std::int64_t attempts = 0;
  bool operator==(const LastAttempt&) const = default;
};

struct AskedQuestionRecord {
  records::PracticeQuestionStats stats;
  std::int64_t asked_at_ms = 0;
};

// Practice's asked-question filter: the record of one asked question with its
// last attempt (none when never attempted), or none to leave it out.
using AskedQuestionFilter = std::function<std::optional<records::PracticeQuestionStats>(
    const AskedQuestion& asked, const std::optional<LastAttempt>& last)>;

// attempts[i] belongs to asked[i]; a missing entry counts as no attempt.
std::vector<AskedQuestionRecord> collect_unasked_questions(std::vector<AskedQuestion> asked,
                                                           std::span<const std::optional<LastAttempt>> attempts,
                                                           const AskedQuestionFilter& filter);

// Fewer attempts first, then the later asked time, then the id in byte order.
void sort_asked_question_records(std::vector<AskedQuestionRecord>& records);

// The page after `offset` records (0 when none) of at most `limit` records.
std::vector<records::PracticeQuestionStats> collect_asked_question_rows(std::vector<AskedQuestionRecord> records,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::uint64_t limit);

// Practice's note-question filter, like the asked one.
using NoteQuestionFilter = std::function<std::optional<records::PracticeQuestionStats>(
    const core_algo::PracticeQuestion& candidate, const std::optional<LastAttempt>& last)>;

// The candidates the filter passes, in order; attempts[i] belongs to
// candidates[i].
std::vector<records::PracticeQuestionStats> collect_note_questions(
    std::vector<core_algo::PracticeQuestion> candidates, std::span<const std::optional<LastAttempt>> attempts,
    const NoteQuestionFilter& filter);

// The lines of a text: each ends at "\n" with a "\r" before it removed; a
// last line without "\n" counts. Views into the text.
std::vector<std::string_view> collect_session_file_texts(std::string_view text);

}  // namespace bv::steps
