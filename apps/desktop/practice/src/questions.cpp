/*
 * Makes practice questions from indexed notes and from session files, and scores answers to the
 * latter. Notes go page by page: chunks are read from the index, grouped by file, turned into
 * questions and joined with their latest attempts. Session files are chunked afresh on each call,
 * and a question is tied to its file only by the source id made from the slot, so the caller must
 * send the files again for feedback. Questions and feedback share session_file_chunks, so both
 * work on chunks cut the same way.
 */
#include "practice/questions.hpp"

#include <fmt/format.h>

#include <array>

#include "base/utf8.hpp"
#include "core-algo/chunking/prose_chunker.hpp"
#include "core-algo/quiz/session_files.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "local-retrieval/store/listings.hpp"
#include "practice_internal.hpp"

namespace bv::practice {

namespace {

using records::PracticeQuestionDto;

// Generic sections of a CV or profile: no question is asked about them.
constexpr auto kAboutYouSections = std::to_array<std::string_view>(
    {"summary", "profile", "professional summary", "objective", "skills", "technical skills", "experience",
     "work experience", "professional experience", "employment", "education", "awards", "projects", "achievements",
     "certifications", "interests", "languages", "references", "declaration", "contact"});

// Filled by position, so the order must follow the record's fields. The origin travels as text,
// and record_practice_feedback picks its path by comparing it with "heading".
PracticeQuestionDto question_dto(const core_algo::PracticeQuestion& q) {
  return {q.id, q.text, std::string(core_algo::practice_origin_text(q.origin)), q.source_id, q.relative_path, q.topic};
}

// The file's text with its headings marked, chunked; none when the chunker fails.
std::optional<std::vector<core_algo::TextChunk>> session_file_chunks(const records::PracticeSessionFileDto& file) {
  return core_algo::chunk_single_text(core_algo::mark_session_file_headings(file.text));
}

}  // namespace

bool keep_offered_question(const core_algo::PracticeQuestion& question, const std::optional<steps::LastAttempt>& last) {
  if (question.origin == core_algo::PracticeOrigin::Heading) return true;
  // Low coverage does not drop a question, and neither does having no attempt; only no_answer on
  // the latest attempt does.
  return !(last && last->no_answer);
}

records::PracticeQuestionStats practice_question_with_history(const core_algo::PracticeQuestion& question,
                                                              const std::optional<steps::LastAttempt>& last) {
  records::PracticeQuestionStats stats;
  stats.question = question_dto(question);
  if (last) {
    stats.attempts = last->attempts;
    stats.last_coverage = last->coverage;
    stats.last_practised_at_ms = last->practised_at_ms;
  }
  return stats;
}

// An error from the limit check, either lock or either store fails the whole page; no questions
// are returned without their history.
Result<records::PracticeNotePage> build_note_practice_questions(RetrievalState& state,
                                                                private_stores::PrivateSessionsDb& sessions,
                                                                const records::PracticeNoteQuestionsArgs& args) {
  auto limit = records::check_note_chunk_limit(args.chunk_limit);
  if (!limit) return fail(limit.error());
  std::optional<local_retrieval::ChunkCursor> after;
  if (args.after) after = local_retrieval::ChunkCursor{args.after->source_id, args.after->relative_path,
                                                       args.after->ordinal};
  std::vector<local_retrieval::ChunkPageRow> rows;
  {
    // The block releases the index lock before the sessions lock is taken, so the two are never
    // held together; the rows are moved out to outlive it.
    auto index = retrieval::lock_part(state.local_index);
    if (!index) return fail(index.error());
    auto page = local_retrieval::store_chunks_page(**index, args.source_id, after, *limit);
    if (!page) return fail(retrieval::store_error_text(page.error()));
    rows = std::move(*page);
  }
  records::PracticeNotePage result;
  // A full page is taken as a sign that more may follow. With a limit of 50, 50 rows give a cursor
  // and 30 give none; when exactly 50 chunks exist, the next page is simply empty and ends the
  // walk.
  if (rows.size() == *limit) {
    const auto& last = rows.back();
    result.next = records::PracticeCursorDto{last.source_id, last.relative_path, last.ordinal};
  }

  auto guard = private_stores::lock_private_sessions(sessions);
  if (!guard) return fail(guard.error());
  // One group per run of chunks of the same file, in page order.
  std::vector<core_algo::PracticeChunk> chunks;
  // All chunks are in place before any span over them is made, since a later growth of the vector
  // would leave the spans dangling.
  chunks.reserve(rows.size());
  for (const auto& row : rows) chunks.push_back({row.text, row.context_header, row.is_code});
  std::vector<core_algo::PracticeSource> sources;
  // Only neighbouring rows are joined. Rows of files A, A, B give the ranges 0 to 2 and 2 to 3,
  // the end being excluded; start then jumps to end, so no row is used twice.
  for (std::size_t start = 0; start < rows.size();) {
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].source_id == rows[start].source_id &&
           rows[end].relative_path == rows[start].relative_path)
      ++end;
    sources.push_back({rows[start].source_id, rows[start].relative_path,
                       std::span<const core_algo::PracticeChunk>(chunks).subspan(start, end - start)});
    start = end;
  }
  std::vector<core_algo::PracticeQuestion> candidates = core_algo::build_practice_questions(sources);
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  // The ids keep the order of the candidates, so the attempts read for them line up with the
  // questions by position.
  for (const auto& q : candidates) ids.push_back(q.id);
  auto attempts = private_stores::last_attempts_in_order(**guard, ids);
  if (!attempts) return fail(attempts.error());
  // Returning nullopt drops a question, so a page may hold few questions or none while next is
  // still set; next follows the chunks, not the questions.
  result.questions = steps::collect_note_questions(
      std::move(candidates), *attempts,
      [](const core_algo::PracticeQuestion& q,
         const std::optional<steps::LastAttempt>& last) -> std::optional<records::PracticeQuestionStats> {
        if (!keep_offered_question(q, last)) return std::nullopt;
        return practice_question_with_history(q, last);
      });
  return result;
}

// The slot is formatted as a number, so slot 3 gives "session-file:3". Feedback finds the file by
// building this id again and comparing.
std::string session_file_source_id(std::uint8_t slot) { return fmt::format("session-file:{}", slot); }

Result<std::vector<PracticeQuestionDto>> build_session_file_questions(
    const std::vector<records::PracticeSessionFileDto>& files) {
  // No session file asks no question; the file checks would call it one too few.
  if (files.empty()) return std::vector<PracticeQuestionDto>{};
  if (auto ok = records::check_session_files(files); !ok) return fail(ok.error());
  std::vector<PracticeQuestionDto> out;
  for (const auto& file : files) {
    const auto chunks = session_file_chunks(file);
    // A file the chunker cannot handle is passed over and the other files still give their
    // questions.
    if (!chunks) continue;
    const std::string source_id = session_file_source_id(file.slot);
    const std::string_view label = trim_unicode_white_space(file.label);
    std::vector<core_algo::PracticeChunk> views;
    views.reserve(chunks->size());
    for (const auto& c : *chunks) views.push_back({c.text, c.context_header, false});
    // Each file is its own source, with its trimmed label standing in for a path. The source only
    // views the id, label and chunks, which live until the end of this turn of the loop.
    const core_algo::PracticeSource source{source_id, label, views};
    for (core_algo::PracticeQuestion& q : core_algo::build_practice_questions(std::span(&source, 1))) {
      // Generic sections are dropped whatever the question's origin, but only heading questions
      // are reworded. Under "Work Experience" the key is "work experience" and the question goes;
      // a heading "Billing Service" becomes "Walk me through Billing Service."
      if (file.about_you) {
        const std::string_view topic = core_algo::strip_topic(q.topic);
        const std::string key = core_algo::to_lowercase(topic);
        if (std::ranges::find(kAboutYouSections, key) != kAboutYouSections.end()) continue;
        if (q.origin == core_algo::PracticeOrigin::Heading) q.text = fmt::format("Walk me through {}.", topic);
      }
      out.push_back(question_dto(q));
    }
  }
  return out;
}

// Scores against the files sent with the call and reads no index or sessions store, so it needs no
// lock of its own.
Result<records::PracticeFeedback> record_session_file_feedback(const PracticeModels& models,
                                                               const records::PracticeSessionFileFeedbackArgs& args) {
  const PracticeQuestionDto& q = args.question;
  if (auto ok = validate_practice_question(q); !ok) return fail(ok.error());
  if (auto ok = records::check_practice_answer(args.answer); !ok) return fail(ok.error());
  if (auto ok = records::check_session_files(args.files); !ok) return fail(ok.error());
  detail::StageTimer overall;
  PracticeTimings timings;
  std::vector<records::PassageHit> passages;
  // Stays null when the question has no source id or no file has its slot. The passages are then
  // empty and practice_coverage answers with no-answer feedback.
  const records::PracticeSessionFileDto* file = nullptr;
  if (q.source_id) {
    for (const auto& f : args.files) {
      if (session_file_source_id(f.slot) == *q.source_id) {
        file = &f;
        break;
      }
    }
  }
  if (file != nullptr) {
    if (auto chunks = session_file_chunks(*file)) {
      // A question without a topic is scored with an empty one.
      const std::string topic = core_algo::to_lowercase(q.topic.value_or(""));
      auto scored = steps::score_session_file_chunks(std::move(*chunks), core_algo::coverage_token_set(q.text),
                                                     topic, *q.source_id, file->label);
      passages = steps::collect_feedback_passages(std::move(scored));
    }
  }
  // The overall timer has only covered finding, chunking and scoring the file so far, so its
  // reading here is the t1 figure; it runs on for the total.
  overall.add_to(timings.t1);
  auto result = practice_coverage(models, timings, passages, q.text, args.answer);
  // Nothing is stored on this path, so the storing time is 0.
  timings.t5 = 0;
  detail::write_practice_line("practice_session_file_feedback", timings, overall.elapsed_ms(), passages.size(),
                              detail::outcome_of(result));
  return result;
}

}  // namespace bv::practice
