// The practice commands: note, asked and session-file questions, the two
// feedback commands, weak spots and reading a question aloud. The bodies
// that read the index run in its lane and those that read only the private
// sessions in the data folder's; the session-file bodies run on the
// blocking pool, since embedding and reranking would hold an async worker
// for the whole check. So does the speak command: it waits for its
// utterance, which may last a minute, and an async worker must not sit idle
// that long.
#include "base/panic.hpp"
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "internal.hpp"
#include "practice/feedback.hpp"
#include "practice/questions.hpp"
#include "practice/voice.hpp"
#include "private-stores/private_sessions.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::RunMode;
using dispatch::State;
using private_stores::PrivateSessionsDb;

void add_practice_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"retrieval"};
  const State<PrivateSessionsDb> sessions{"sessions"};
  const Arg<records::PracticeQuestionDto> question{"question"};
  const Arg<std::string> answer{"answer"};
  const Arg<std::vector<records::PracticeSessionFileDto>> files{"files"};
  const Opt<std::uint32_t> limit{"limit"};
  table.push_back(command(
      "practice_note_questions", RunMode::LocalIndex,
      [](RetrievalState& state, PrivateSessionsDb& db, std::optional<std::string> source,
         std::optional<records::PracticeCursorDto> after, std::optional<std::uint32_t> chunk_limit) {
        return practice::build_note_practice_questions(state, db,
                                                       {std::move(source), std::move(after), chunk_limit});
      },
      retrieval, sessions, Opt<std::string>{"sourceId"}, Opt<records::PracticeCursorDto>{"after"},
      Opt<std::uint32_t>{"chunkLimit"}));
  table.push_back(command(
      "practice_asked_questions", RunMode::DataFolder,
      [](PrivateSessionsDb& db, std::optional<std::uint32_t> offset, std::optional<std::uint32_t> page) {
        return private_stores::list_asked_practice_questions(db, offset, page);
      },
      sessions, Opt<std::uint32_t>{"offset"}, limit));
  table.push_back(command(
      "practice_session_file_questions", RunMode::Blocking,
      [](const std::vector<records::PracticeSessionFileDto>& list) {
        return practice::build_session_file_questions(list);
      },
      files));
  table.push_back(command(
      "practice_feedback", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state, PrivateSessionsDb& db, records::PracticeQuestionDto q,
         std::string text, std::optional<std::string> source, std::optional<bool> spoken) {
        return practice::record_practice_feedback(
            app, state, db, {std::move(q), std::move(text), std::move(source), spoken.value_or(false)});
      },
      Handle{}, retrieval, sessions, question, answer, Opt<std::string>{"sourceId"}, Opt<bool>{"spoken"}));
  table.push_back(command(
      "practice_session_file_feedback", RunMode::Blocking,
      [](AppHandle app, RetrievalState& state, records::PracticeQuestionDto q, std::string text,
         std::vector<records::PracticeSessionFileDto> list) {
        return practice::record_session_file_feedback(practice::retrieval_models(state, app),
                                                      {std::move(q), std::move(text), std::move(list)});
      },
      Handle{}, retrieval, question, answer, files));
  table.push_back(command(
      "practice_weak_spots", RunMode::DataFolder,
      [](PrivateSessionsDb& db, std::optional<std::uint32_t> page) {
        return private_stores::load_practice_weak_spots(db, page);
      },
      sessions, limit));
  table.push_back(command(
      "practice_voice_speak", RunMode::Blocking,
      [](AppHandle app, const std::string& text) {
        return practice::practice_voice_speak(text, practice::blocking_pool_runner(app.runtime()));
      },
      Handle{}, Arg<std::string>{"text"}));
  table.push_back(command("practice_voice_stop", RunMode::EventLoop, [] { practice::stop_practice_speech(); }));
  table.push_back(command("practice_voice_available", RunMode::Blocking, [] {
    // A lookup that ends abnormally reads as no voice, never as an error.
    return catch_panic("practice_voice_available",
                       [] { return practice::speech_command_lookup(practice::kSpeechProgram); })
        .value_or(false);
  }));
}

}  // namespace bv::desktop::detail
