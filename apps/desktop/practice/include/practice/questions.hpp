#pragma once
// Practice questions from the user's indexed notes, one page of chunks at a
// time with each question's history, and from the session files the front
// end holds for one practice; and the scoring of an answer to a session-file
// question against the file it came from (no attempt is stored for those).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "practice/feedback.hpp"
#include "records/args.hpp"
#include "records/command_args.hpp"
#include "records/results.hpp"
#include "steps/practice.hpp"

namespace bv::practice {

// A heading question is always offered again; any other is not once its
// latest attempt found no material.
bool keep_offered_question(const core_algo::PracticeQuestion& question, const std::optional<steps::LastAttempt>& last);

// The question with its attempt count, latest coverage and time (0 and nulls
// when never practised).
records::PracticeQuestionStats practice_question_with_history(const core_algo::PracticeQuestion& question,
                                                              const std::optional<steps::LastAttempt>& last);

// The body of practice_note_questions: one page of chunks under the local
// index lock, then the questions and their history under the private
// sessions lock.
Result<records::PracticeNotePage> build_note_practice_questions(RetrievalState& state,
                                                                private_stores::PrivateSessionsDb& sessions,
                                                                const records::PracticeNoteQuestionsArgs& args);

// "session-file:" and the slot number.
std::string session_file_source_id(std::uint8_t slot);

// The body of practice_session_file_questions.
Result<std::vector<records::PracticeQuestionDto>> build_session_file_questions(
    const std::vector<records::PracticeSessionFileDto>& files);

// The body of practice_session_file_feedback over given models.
Result<records::PracticeFeedback> record_session_file_feedback(const PracticeModels& models,
                                                               const records::PracticeSessionFileFeedbackArgs& args);

}  // namespace bv::practice
