/*
 * Prepares the material for practice: session-file chunks become ranked feedback passages, and
 * asked or note questions become rows with their attempt statistics. For feedback,
 * score_session_file_chunks measures the chunks and collect_feedback_passages then orders and cuts
 * them. For asked questions, collect_asked_records removes repeats, question_id_views exposes the
 * ids, collect_unasked_questions applies the caller's filter, and the records are sorted before
 * collect_asked_question_rows takes a page. Attempts are matched to questions by index, so both
 * lists must stay in the same order between those steps.
 */
#include "steps/practice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::steps {

namespace {

// Only the text is lowercased, so the topic must already be lowercase to match.
bool topic_in(std::string_view topic, std::string_view text) {
  return core_algo::to_lowercase(text).find(topic) != std::string::npos;
}

// A list shorter than the questions is allowed; the missing entries read as no attempt.
std::optional<LastAttempt> attempt_at(std::span<const std::optional<LastAttempt>> attempts, std::size_t i) {
  return i < attempts.size() ? attempts[i] : std::nullopt;
}

}  // namespace

std::vector<ScoredChunk> score_session_file_chunks(std::vector<core_algo::TextChunk> chunks,
                                                   const core_algo::WordSet& question_tokens,
                                                   std::optional<std::string_view> topic, std::string_view source_id,
                                                   std::string_view label) {
  const std::string_view path = trim_unicode_white_space(label);
  // An empty topic would be found in every text and mark every chunk as a hit, so it counts as no
  // topic.
  const bool has_topic = topic && !topic->empty();
  std::vector<ScoredChunk> out;
  out.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    core_algo::TextChunk& chunk = chunks[i];
    ScoredChunk s;
    s.position = i;
    // Tokens and topic are read here, before the chunk's text and header are moved into the
    // passage below.
    for (const std::string& token : core_algo::coverage_tokens(chunk.text)) s.matches += question_tokens.contains(token);
    s.topic_hit = has_topic && (topic_in(*topic, chunk.context_header) || topic_in(*topic, chunk.text));
    records::PassageHit& p = s.passage;
    // The id ends in the chunk's zero-based position: the third chunk of source "s" becomes "s:2".
    p.chunk_id = fmt::format("{}:{}", source_id, i);
    p.source_id = source_id;
    p.relative_path = path;
    p.text = std::move(chunk.text);
    p.context_header = std::move(chunk.context_header);
    p.origin = "session_file";
    p.page = chunk.page;
    p.score = kSessionFilePassageScore;
    out.push_back(std::move(s));
  }
  return out;
}

// A topic hit outranks any number of word matches: a hit with 1 match comes before a miss with 5.
// Equal chunks fall back to document order. The passages' own score plays no part, as it is the
// same constant for each chunk scored above.
std::vector<records::PassageHit> collect_feedback_passages(std::vector<ScoredChunk> scored) {
  std::ranges::stable_sort(scored, [](const ScoredChunk& a, const ScoredChunk& b) {
    if (a.topic_hit != b.topic_hit) return a.topic_hit;
    if (a.matches != b.matches) return a.matches > b.matches;
    return a.position < b.position;
  });
  std::vector<records::PassageHit> out;
  const std::size_t n = std::min(scored.size(), kFeedbackPassages);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(scored[i].passage));
  return out;
}

// Without a source id, passages of any source are taken. The limit counts kept passages, so those
// of other sources do not use it up.
std::vector<records::PassageHit> passages_of_source(std::vector<records::PassageHit> passages,
                                                    std::optional<std::string_view> source_id) {
  std::vector<records::PassageHit> out;
  for (records::PassageHit& p : passages) {
    if (out.size() == kSourcePassages) break;
    if (!source_id || p.source_id == *source_id) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> keep_substantive_lines(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (std::string& line : lines) {
    if (core_algo::is_markdown_heading(line) || core_algo::is_title_like_line(line)) continue;
    // A line needs at least three coverage tokens to stay; headings and title-like lines are
    // dropped before that, however long they are.
    if (core_algo::coverage_tokens(line).size() > 2) out.push_back(std::move(line));
  }
  return out;
}

std::vector<AskedQuestion> collect_asked_records(std::vector<AskedRow> rows, const records::QuestionIdFn& question_id) {
  std::vector<AskedQuestion> out;
  std::unordered_set<std::string> seen;
  for (AskedRow& row : rows) {
    const std::string_view text = trim_unicode_white_space(row.question);
    if (text.empty()) continue;
    // The id is made from the trimmed text, so questions that differ only in outer white space
    // share one. The first row with an id wins and gives its time, which makes the order of the
    // rows matter.
    std::string id = question_id(text);
    if (!seen.insert(id).second) continue;
    out.push_back(AskedQuestion{std::move(id), std::string(text), row.asked_at_ms});
  }
  return out;
}

// The views point into the asked list, so they must be dropped before that list is moved or
// destroyed.
std::vector<std::string_view> question_id_views(std::span<const AskedQuestion> asked) {
  std::vector<std::string_view> ids;
  ids.reserve(asked.size());
  for (const AskedQuestion& a : asked) ids.push_back(a.id);
  return ids;
}

std::vector<AskedQuestionRecord> collect_unasked_questions(std::vector<AskedQuestion> asked,
                                                           std::span<const std::optional<LastAttempt>> attempts,
                                                           const AskedQuestionFilter& filter) {
  std::vector<AskedQuestionRecord> out;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (auto stats = filter(asked[i], attempt_at(attempts, i)))
      out.push_back(AskedQuestionRecord{std::move(*stats), asked[i].asked_at_ms});
  }
  return out;
}

// Fewest attempts come first, then the most recently asked, then the smaller id. Questions with 0
// attempts asked at 100 and 200 and one with 1 attempt asked at 300 come out as 200, 100, 300. The
// id settles ties because this sort is not stable, and pages cut from the list need a repeatable
// order.
void sort_asked_question_records(std::vector<AskedQuestionRecord>& records) {
  std::ranges::sort(records, [](const AskedQuestionRecord& a, const AskedQuestionRecord& b) {
    if (a.stats.attempts != b.stats.attempts) return a.stats.attempts < b.stats.attempts;
    if (a.asked_at_ms != b.asked_at_ms) return a.asked_at_ms > b.asked_at_ms;
    return a.stats.question.id < b.stats.question.id;
  });
}

std::vector<records::PracticeQuestionStats> collect_asked_question_rows(std::vector<AskedQuestionRecord> records,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::uint64_t limit) {
  std::vector<records::PracticeQuestionStats> out;
  const std::uint64_t from = offset.value_or(0);
  // This test must come before the subtraction below, which would wrap for an offset past the end.
  // With 10 records, offset 8 and limit 5, two rows come back.
  if (from >= records.size()) return out;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, records.size() - from));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(records[static_cast<std::size_t>(from) + i].stats));
  return out;
}

std::vector<records::PracticeQuestionStats> collect_note_questions(
    std::vector<core_algo::PracticeQuestion> candidates, std::span<const std::optional<LastAttempt>> attempts,
    const NoteQuestionFilter& filter) {
  std::vector<records::PracticeQuestionStats> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto stats = filter(candidates[i], attempt_at(attempts, i))) out.push_back(std::move(*stats));
  }
  return out;
}

// Lines are views into the text and must not outlive it. "a\r\n\nb\n" gives "a", an empty line and
// "b": a final line break adds no empty line. A "\r" is removed only in front of a "\n", so one at
// the end of an unterminated last line stays.
std::vector<std::string_view> collect_session_file_texts(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace bv::steps
