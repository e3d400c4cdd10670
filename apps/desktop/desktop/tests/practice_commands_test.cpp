// The practice commands through the application's command table, as the
// practice page calls them, over a real local index and a real private
// sessions file: the page sizes and file counts refused by the bodies before
// any work, an answer that is only white space storing nothing, an absent
// `spoken` taken as a typed answer, pages past the end, the question and
// feedback commands waiting on the blocking pool, and reading aloud through
// a stand-in "spd-say" first on PATH (or none at all).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "command_calls.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "practice/voice.hpp"
#include "private-stores/private_sessions.hpp"
#include "records/json.hpp"
#include "state/state_fixture.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;
using retrieval::testing::eventually;

const std::string kHeadingId(64, 'a');

Json parsed(const std::string& answer) {
  auto json = records::parse_call_args(answer);
  EXPECT_TRUE(json.has_value()) << answer;
  return json.value_or(Json());
}

Json asked_question(const std::string& text) {
  return {{"id", core_algo::asked_question_id(text)}, {"text", text}, {"origin", "asked"}};
}
Json heading_question(const std::string& path, const std::string& topic) {
  return {{"id", kHeadingId}, {"text", "What does the " + topic + " section say?"}, {"origin", "heading"},
          {"sourceId", "kept"}, {"relativePath", path}, {"topic", topic}};
}
Json session_file(int slot) { return {{"slot", slot}, {"label", "CV"}, {"aboutYou", true}, {"text", "I build tools."}}; }

class PracticeCommands : public retrieval::testing::RetrievalStateTest {
 protected:
  PracticeCommands() {
    auto opened = private_stores::open_private_sessions_db(dir_ / std::string(private_stores::kPrivateSessionsFile));
    if (!opened) std::abort();
    sessions_ = *opened;
    ModelsTest::state_->manage(state_);
    ModelsTest::state_->manage(sessions_);
  }

  std::string call(const std::string& command, const Json& args = Json::object()) {
    return calls_.call(*app_, command, args.dump());
  }
  std::future<std::string> start(const std::string& command, const Json& args = Json::object()) {
    return calls_.start(*app_, command, args.dump());
  }

  std::string sessions_scalar(const std::string& query) {
    auto guard = private_stores::lock_private_sessions(*sessions_);
    EXPECT_TRUE(guard);
    return retrieval::testing::scalar((*guard)->handle(), query);
  }
  std::string attempts() { return sessions_scalar("SELECT COUNT(*) FROM practice_attempts"); }

  // A note of one heading, written to the index as the indexer leaves it.
  void put_note(const std::string& path, const std::string& heading, const std::string& body) {
    local_retrieval::ChunkInput c;
    c.id = "kept/" + path + "#0";
    c.source_id = "kept";
    c.relative_path = path;
    c.text = "# " + heading + "\n" + body;
    c.context_header = heading;
    c.origin = "local_folder";
    c.embedding = {0.5f, -1.0f};
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(local_retrieval::store_write_file_chunks(**index, "kept", path, {c}, std::nullopt).has_value());
  }

  CommandCalls calls_;
  std::shared_ptr<private_stores::PrivateSessionsDb> sessions_;
};

TEST_F(PracticeCommands, BadPagesFilesAndAnswersAreRefusedBeforeAnyWork) {
  const std::string invalid = "error \"invalid args `";
  struct Case {
    const char* command;
    Json args;
    std::string answer;  // the whole answer, or its start for the frame's own texts
  };
  const std::vector<Case> cases = {
      {"practice_weak_spots", {{"limit", 0}}, error_of("a page is 1 to 50")},
      {"practice_weak_spots", {{"limit", 51}}, error_of("a page is 1 to 50")},
      {"practice_weak_spots", {{"limit", -1}}, invalid + "limit` for command `practice_weak_spots`: "},
      {"practice_asked_questions", {{"limit", 51}}, error_of("a page is 1 to 50")},
      {"practice_asked_questions", {{"offset", "1"}}, invalid + "offset` for command `practice_asked_questions`: "},
      {"practice_note_questions", {{"chunkLimit", 201}}, error_of("a page is 1 to 200")},
      {"practice_note_questions", {{"chunkLimit", 0}}, error_of("a page is 1 to 200")},
      {"practice_note_questions", {{"after", {{"sourceId", "kept"}}}},
       invalid + "after` for command `practice_note_questions`: "},
      {"practice_session_file_questions", {{"files", {session_file(1), session_file(2), session_file(1)}}},
       error_of("2 session files at most")},
      {"practice_session_file_questions", Json::object(),
       invalid + "files` for command `practice_session_file_questions`: "},
      {"practice_feedback", {{"question", asked_question("Why this team?")}, {"answer", " \n\t "}},
       error_of("an answer is 1 to 8000 characters")},
      {"practice_feedback", {{"question", asked_question("Why this team?")}, {"answer", std::string(8001, 'x')}},
       error_of("an answer is 1 to 8000 characters")},
      {"practice_feedback", {{"question", heading_question("a.md", "Deploys")}, {"answer", ""}},
       error_of("an answer is 1 to 8000 characters")},
      {"practice_feedback",
       {{"question", {{"id", kHeadingId}, {"text", "Why?"}, {"origin", "asked"}}}, {"answer", "Because."}},
       error_of("not this question's id")},
      {"practice_feedback", {{"question", asked_question("Why?")}, {"answer", "Because."}, {"spoken", "yes"}},
       invalid + "spoken` for command `practice_feedback`: "},
      {"practice_feedback", {{"answer", "Because."}}, invalid + "question` for command `practice_feedback`: "},
      {"practice_session_file_feedback",
       {{"question", asked_question("Why?")}, {"answer", "Because."}, {"files", Json::array()}},
       error_of("2 session files at most")},
      {"practice_session_file_feedback",
       {{"question", asked_question("Why?")}, {"answer", "  "}, {"files", {session_file(1)}}},
       error_of("an answer is 1 to 8000 characters")},
      {"practice_voice_speak", Json::object(), invalid + "text` for command `practice_voice_speak`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const std::string got = call(c.command, c.args);
    if (c.answer.starts_with(invalid)) {
      EXPECT_TRUE(got.starts_with(c.answer)) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
  EXPECT_EQ(attempts(), "0");
}

TEST_F(PracticeCommands, EmptyListsAndPagesPastTheEndAnswerWithNothing) {
  EXPECT_EQ(call("practice_session_file_questions", {{"files", Json::array()}}), "[]");
  EXPECT_EQ(call("practice_weak_spots"), "[]");
  for (int i = 0; i < 3; ++i) {
    records::NewPrivateSession s;
    s.ended_at_ms = 100'000 + i;
    s.started_at_ms = s.ended_at_ms - 1000;
    s.duration_seconds = 1;
    s.items = {{"answered", "Question " + std::to_string(i) + "?", "An answer."}};
    s.answered = s.questions = 1;
    ASSERT_TRUE(private_stores::save_private_session(*sessions_, s).has_value());
  }
  const Json first = parsed(call("practice_asked_questions"));
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["questions"].size(), 3u);
  EXPECT_EQ(first["questions"][0]["origin"], "asked");
  EXPECT_EQ(parsed(call("practice_asked_questions", {{"offset", 1}, {"limit", 1}}))["questions"].size(), 1u);
  const Json past = parsed(call("practice_asked_questions", {{"offset", 7}, {"limit", nullptr}}));
  EXPECT_EQ(past, (Json{{"questions", Json::array()}, {"total", 3}}));
}

TEST_F(PracticeCommands, WeakSpotsWithoutALimitAreAtMostFifty) {
  for (int i = 0; i < 51; ++i) {
    records::PracticeQuestionDto q{std::string(63, 'b') + "0123456789abcdef"[i % 16], "Topic " + std::to_string(i) + "?",
                                   "heading", "kept", "notes.md", "Topic " + std::to_string(i)};
    q.id[62] = "0123456789abcdef"[i / 16];
    records::PracticeFeedback f;
    f.coverage = 0.01 * i;
    unsigned __int128 took = 0;
    ASSERT_TRUE(private_stores::insert_practice_attempt(*sessions_, q, f, took).has_value());
  }
  const Json spots = parsed(call("practice_weak_spots"));
  ASSERT_EQ(spots.size(), 50u);
  // Lowest coverage first; the best one is the one left out.
  EXPECT_EQ(spots.front()["text"], "Topic 0?");
  EXPECT_EQ(spots.back()["text"], "Topic 49?");
  EXPECT_EQ(parsed(call("practice_weak_spots", {{"limit", nullptr}})).size(), 50u);
  EXPECT_EQ(parsed(call("practice_weak_spots", {{"limit", 2}})).size(), 2u);
}

TEST_F(PracticeCommands, NoteQuestionsStartAtTheFirstChunkAndAShortPageHasNoNext) {
  add_source("kept");
  put_note("deploys.md", "Deploy pipeline",
           "Deploys run every night at two o'clock. The release team owns the pipeline and its alerts.");
  put_note("reviews.md", "Code review", "Two people review every change before it merges into the main branch.");
  const Json all = parsed(call("practice_note_questions", {{"sourceId", "kept"}}));
  ASSERT_FALSE(all["questions"].empty()) << all.dump();
  EXPECT_TRUE(all["next"].is_null()) << all.dump();
  for (const Json& q : all["questions"]) EXPECT_EQ(q["sourceId"], "kept") << q.dump();
  // A page of one chunk ends at its cursor; the next page starts after it.
  const Json one = parsed(call("practice_note_questions", {{"chunkLimit", 1}}));
  ASSERT_TRUE(one["next"].is_object()) << one.dump();
  const Json rest = parsed(call("practice_note_questions", {{"after", one["next"]}, {"chunkLimit", 1}}));
  ASSERT_FALSE(rest["questions"].empty()) << rest.dump();
  EXPECT_NE(rest["questions"][0]["relativePath"], one["questions"][0]["relativePath"]);
  EXPECT_EQ(parsed(call("practice_note_questions", {{"sourceId", "no-such-source"}}))["questions"], Json::array());
}

TEST_F(PracticeCommands, FeedbackWithoutSpokenIsTakenAsTypedAndStoredOnce) {
  add_source("kept");
  // A heading the note no longer holds: the record without material, stored
  // as an attempt, needs no model.
  put_note("deploys.md", "Deploy pipeline", "Deploys run every night.");
  const Json args = {{"question", heading_question("deploys.md", "Release calendar")}, {"answer", "Fridays."}};
  const Json typed = parsed(call("practice_feedback", args));
  EXPECT_EQ(typed["noAnswer"], true) << typed.dump();
  Json explicit_typed = args;
  explicit_typed["spoken"] = false;
  explicit_typed["sourceId"] = nullptr;
  EXPECT_EQ(parsed(call("practice_feedback", explicit_typed)), typed);
  EXPECT_EQ(attempts(), "2");
  EXPECT_EQ(sessions_scalar("SELECT COUNT(*) FROM practice_attempts WHERE no_answer = 1 AND source_id = 'kept'"), "2");
}

TEST_F(PracticeCommands, QuestionAndFeedbackCommandsWaitOnTheBlockingPool) {
  add_source("kept");
  put_note("deploys.md", "Deploy pipeline", "Deploys run every night.");
  std::vector<std::future<std::string>> pending;
  {
    // The index and the private sessions are both held elsewhere meanwhile.
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    auto sessions = private_stores::lock_private_sessions(*sessions_);
    ASSERT_TRUE(sessions.has_value());
    for (int i = 0; i < 3; ++i) pending.push_back(start("practice_note_questions"));
    pending.push_back(start("practice_feedback", {{"question", heading_question("deploys.md", "Release calendar")},
                                                  {"answer", "Nightly."}}));
    pending.push_back(start("practice_weak_spots"));
    pending.push_back(start("practice_asked_questions"));
    EXPECT_TRUE(async_workers_free_while(app_->runtime(), pending));
  }
  for (auto& f : pending) EXPECT_FALSE(CommandCalls::wait(f).starts_with("error")) << "a call failed";
}

// A stand-in "spd-say" first on PATH: each run writes its arguments and its
// standard input to files named by its process id, then sleeps for the
// seconds in the folder's "delay" file as its utterance; "-S" is counted.
class PracticeVoice : public ::testing::Test {
 protected:
  PracticeVoice() {
    std::ofstream(dir_.path() / "spd-say") << "#!/bin/sh\n"
                                               "dir=$(dirname \"$0\")\n"
                                               "if [ \"$1\" = -S ]; then echo stop >> \"$dir/stops\"; exit 0; fi\n"
                                               "printf '%s\\n' \"$@\" > \"$dir/args.$$\"\n"
                                               "cat > \"$dir/input.$$.part\"\n"
                                               "mv \"$dir/input.$$.part\" \"$dir/input.$$\"\n"
                                               "exec sleep \"$(cat \"$dir/delay\" 2>/dev/null || echo 0)\"\n";
    fs::permissions(dir_.path() / "spd-say", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  ~PracticeVoice() override {
    practice::stop_practice_speech();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  void set_delay(int seconds) { std::ofstream(dir_.path() / "delay") << seconds; }
  std::string call(const std::string& command, const Json& args = Json::object()) {
    return calls_.call(app_, command, args.dump());
  }
  std::future<std::string> start(const std::string& command, const Json& args = Json::object()) {
    return calls_.start(app_, command, args.dump());
  }
  static bool ready(std::future<std::string>& f) { return f.wait_for(0s) == std::future_status::ready; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  struct Run {
    int pid = 0;
    std::string args, input;
  };
  // The runs whose input is complete, oldest process id first.
  std::vector<Run> runs() const {
    std::vector<Run> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("input.") || name.ends_with(".part")) continue;
      const std::string pid = name.substr(6);
      out.push_back({std::stoi(pid), read(dir_.path() / ("args." + pid)), read(e.path())});
    }
    std::ranges::sort(out, {}, &Run::pid);
    return out;
  }
  bool wait_for_runs(std::size_t n) {
    return eventually([&] { return runs().size() >= n; });
  }
  std::size_t stops() const {
    std::ifstream in(dir_.path() / "stops");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  static bool running(int pid) { return ::kill(pid, 0) == 0; }

  retrieval::testing::TempDir dir_;
  std::string saved_path_;
  webview_shell::StateRegistry state_;
  // One async worker: a speak that held it while its utterance plays would
  // leave no worker for anything else.
  webview_shell::TaskRuntime runtime_{webview_shell::TaskRuntimeOptions{1, 32}};
  dispatch::AppHandle app_{state_, runtime_};
  CommandCalls calls_;
};

TEST_F(PracticeVoice, SpeaksTheFirstThousandCharactersWithoutTrailingWhiteSpace) {
  EXPECT_EQ(call("practice_voice_available"), "true");
  std::string text;
  for (int i = 0; i < 300; ++i) text += "word ";  // 1,500 characters
  EXPECT_EQ(call("practice_voice_speak", {{"text", text}}), "null");
  const auto done = runs();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].args, "-w\n-e\n");
  EXPECT_EQ(done[0].input, text.substr(0, 999));
  EXPECT_EQ(stops(), 0u);
}

TEST_F(PracticeVoice, BlankTextLeavesTheUtteranceAndASecondSpeakReplacesIt) {
  set_delay(30);
  auto first = start("practice_voice_speak", {{"text", "What does the release team own?"}});
  ASSERT_TRUE(wait_for_runs(1));
  const int first_pid = runs()[0].pid;
  EXPECT_EQ(call("practice_voice_speak", {{"text", "   "}}), "null");
  EXPECT_TRUE(running(first_pid));
  EXPECT_FALSE(ready(first));
  EXPECT_EQ(runs().size(), 1u);

  // The second kills the first, which answers; the second answers when its own program ends.
  set_delay(2);
  auto second = start("practice_voice_speak", {{"text", "Who reviews a change?"}});
  EXPECT_EQ(CommandCalls::wait(first), "null");
  ASSERT_TRUE(wait_for_runs(2));
  EXPECT_TRUE(eventually([&] { return !running(first_pid); }));
  EXPECT_EQ(runs()[1].input, "Who reviews a change?");
  EXPECT_EQ(CommandCalls::wait(second), "null");
}

TEST_F(PracticeVoice, StopEndsAWaitingSpeakAndAnswersWithNothingPlaying) {
  EXPECT_EQ(call("practice_voice_stop"), "null");
  EXPECT_EQ(stops(), 0u);
  set_delay(30);
  auto waiting = start("practice_voice_speak", {{"text", "Read me."}});
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_FALSE(ready(waiting));
  EXPECT_EQ(call("practice_voice_stop"), "null");
  EXPECT_EQ(CommandCalls::wait(waiting), "null");
  EXPECT_FALSE(running(runs()[0].pid));
  // The speech server is told to stop what it was handed.
  EXPECT_EQ(stops(), 1u);
}

TEST_F(PracticeVoice, WithoutTheProgramThereIsNoVoice) {
  // Only "which" on PATH, so the lookup runs and finds nothing.
  retrieval::testing::TempDir bare;
  fs::create_symlink("/usr/bin/which", bare.path() / "which");
  ::setenv("PATH", bare.path().c_str(), 1);
  EXPECT_EQ(call("practice_voice_available"), "false");
  EXPECT_EQ(call("practice_voice_speak", {{"text", "Read me."}}),
            error_of("This computer has no voice to read questions aloud."));
  ::setenv("PATH", "", 1);
  EXPECT_EQ(call("practice_voice_available"), "false");
}

TEST_F(PracticeVoice, SpeakingWaitsOnTheBlockingPool) {
  set_delay(30);
  std::vector<std::future<std::string>> pending;
  pending.push_back(start("practice_voice_speak", {{"text", "A long question."}}));
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_TRUE(async_workers_free_while(runtime_, pending));
  EXPECT_EQ(call("practice_voice_stop"), "null");
  EXPECT_EQ(CommandCalls::wait(pending[0]), "null");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
