#include "dispatch/dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "test-support/poll.hpp"

namespace bv::dispatch {

namespace test_state {
struct Counter {
  std::atomic<std::uint64_t> value{0};
};
struct Bridge {};
}  // namespace test_state

namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using webview_shell::BytesAnswer;
using webview_shell::ErrorAnswer;
using webview_shell::JsonAnswer;
using webview_shell::JsonBody;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The answers one call received, and the thread each came from.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> list;
  std::thread::id from;

  Reply reply() {
    return Reply([this](Answer a) {
      std::lock_guard l(m);
      list.push_back(std::move(a));
      from = std::this_thread::get_id();
      cv.notify_all();
    });
  }
  Answer wait() {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return !list.empty(); }));
    return list.empty() ? Answer{ErrorAnswer{"\"no answer\""}} : list.front();
  }
};

std::string text_of(const Answer& a) {
  if (auto* j = std::get_if<JsonAnswer>(&a)) return "json " + j->text;
  if (auto* e = std::get_if<ErrorAnswer>(&a)) return "error " + e->json;
  const auto& b = std::get<BytesAnswer>(a).bytes;
  return "bytes " + std::string(b.begin(), b.end());
}

std::vector<Command> test_commands(std::atomic<int>& ran) {
  return {
      command("set_cloud_allowed", RunMode::EventLoop, [&](bool allowed) -> bv::Result<void> {
        ++ran;
        if (!allowed) return bv::fail("cloud use is off for this session");
        return {};
      }, Arg<bool>{"allowed"}),
      command("pair", RunMode::EventLoop,
              [&](std::string a, std::uint32_t b) {
                ++ran;
                return Json{{"a", a}, {"b", b}};
              },
              Arg<std::string>{"a"}, Arg<std::uint32_t>{"b"}),
      command("maybe_name", RunMode::EventLoop, [](std::optional<std::string> name) { return name; },
              Opt<std::string>{"name"}),
      command("any_value", RunMode::EventLoop, [](Json v) { return v; }, Arg<Json>{"value"}),
      command("bump", RunMode::EventLoop,
              [](test_state::Counter& c, AppHandle) -> std::uint64_t { return ++c.value; },
              State<test_state::Counter>{"counter"}, Handle{}),
      command("needs_bridge", RunMode::Async, [&](test_state::Bridge&, bool) { ++ran; },
              State<test_state::Bridge>{"bridge"}, Arg<bool>{"x"}),
      command("async_upper", RunMode::Async,
              [](std::string text) {
                for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return Json{{"text", text}, {"thread", thread_name()}};
              },
              Arg<std::string>{"text"}),
      command("where_blocking", RunMode::Blocking, [] { return thread_name(); }),
      command("page_image", RunMode::Blocking,
              [](RawRequest raw) {
                Bytes out(raw.body.rbegin(), raw.body.rend());
                std::string lines = raw.headers.get("x-strip-lines").value_or("none");
                out.insert(out.end(), lines.begin(), lines.end());
                return out;
              },
              Raw{"expected the page image as raw bytes"}),
      command("no_args", RunMode::EventLoop, [] { return std::string("ran"); }),
      command("nothing", RunMode::EventLoop, [] {}),
      command("boom", RunMode::EventLoop, []() -> int { bv::panic("index out of range"); }),
      command("boom_blocking", RunMode::Blocking, []() -> int { bv::panic("disk went away"); }),
      command("file_read", RunMode::Blocking,
              []() -> std::expected<Json, ErrorValue> {
                return std::unexpected(ErrorValue{Json{{"code", "session_files.too_large"}}});
              }),
  };
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest()
      : runtime_({2, 4}), table_(test_commands(ran_)), app_(state_, runtime_) {
    state_.manage(std::make_shared<test_state::Counter>());
  }

  Answer call(std::string_view name, webview_shell::Body body, Headers headers = {}) {
    Answers answers;
    Invocation inv{std::string(name), std::move(body), std::move(headers), "main", true};
    taken_ = dispatch_command(table_, app_, std::move(inv), answers.reply());
    if (!taken_) return ErrorAnswer{"\"not taken\""};
    Answer a = answers.wait();
    from_ = answers.from;
    std::lock_guard l(answers.m);
    EXPECT_EQ(answers.list.size(), 1u) << name << " answered more than once";
    return a;
  }
  std::string json_call(std::string_view name, std::string body) {
    return text_of(call(name, JsonBody{std::move(body)}));
  }

  std::atomic<int> ran_{0};
  webview_shell::StateRegistry state_;
  webview_shell::TaskRuntime runtime_;
  CommandTable table_;
  AppHandle app_;
  bool taken_ = false;
  std::thread::id from_;
};

TEST_F(DispatchTest, ArgumentsAreDecodedByKeyWithTheirErrorTexts) {
  struct Case {
    std::string_view command, body, answer;
  } cases[] = {
      {"pair", R"({"a":"x","b":7})", R"(json {"a":"x","b":7})"},
      {"pair", R"({"b":7,"a":"x","extra":[1,2]})", R"(json {"a":"x","b":7})"},
      {"pair", R"({"b":7})", "error \"invalid args `a` for command `pair`: command pair missing required key a\""},
      {"pair", R"([1,2])", "error \"invalid args `a` for command `pair`: command pair missing required key a\""},
      {"pair", R"({"a":null,"b":7})", "error \"invalid args `a` for command `pair`: invalid type: null, expected a string\""},
      // Only the first failing argument, in declaration order, is reported.
      {"pair", R"({"a":5,"b":"no"})",
       "error \"invalid args `a` for command `pair`: invalid type: integer `5`, expected a string\""},
      {"pair", R"({"a":"x","b":-1})", "error \"invalid args `b` for command `pair`: invalid value: integer `-1`, expected u32\""},
      {"set_cloud_allowed", R"({"allowed":"yes"})",
       "error \"invalid args `allowed` for command `set_cloud_allowed`: invalid type: string \\\"yes\\\", expected a boolean\""},
      {"set_cloud_allowed", R"({"allowed":false})", "error \"cloud use is off for this session\""},
      {"set_cloud_allowed", R"({"allowed":true})", "json null"},
      {"maybe_name", R"({})", "json null"},
      {"maybe_name", R"({"name":null})", "json null"},
      {"maybe_name", R"({"name":"Ada"})", "json \"Ada\""},
      {"any_value", R"({"value":null})", "json null"},
      {"any_value", R"({"value":{"z":1,"a":[true]}})", R"(json {"z":1,"a":[true]})"},
      {"any_value", R"({})", "error \"invalid args `value` for command `any_value`: command any_value missing required key value\""},
      {"no_args", "not json at all", "json \"ran\""},
      {"nothing", "{}", "json null"},
      {"file_read", "{}", R"(error {"code":"session_files.too_large"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_call(c.command, std::string(c.body)), c.answer) << c.command << " " << c.body;
}

TEST_F(DispatchTest, RawBodiesAndJsonArgumentsDoNotMix) {
  Headers h;
  h.add("X-Strip-Lines", "3");
  EXPECT_EQ(text_of(call("page_image", Bytes{'a', 'b', 'c'}, h)), "bytes cba3");
  EXPECT_EQ(json_call("page_image", R"({"x":1})"), "error \"expected the page image as raw bytes\"");
  EXPECT_EQ(text_of(call("pair", Bytes{1, 2})),
            "error \"invalid args `a` for command `pair`: command pair expected a value for key a but the IPC call "
            "used a bytes payload\"");
  EXPECT_EQ(text_of(call("maybe_name", Bytes{1})),
            "error \"invalid args `name` for command `maybe_name`: command maybe_name expected a value for key name "
            "but the IPC call used a bytes payload\"");
  EXPECT_EQ(text_of(call("no_args", Bytes{1})), "json \"ran\"");
}

TEST_F(DispatchTest, SharedObjectsAreFoundByTypeAndTakenInOrder) {
  EXPECT_EQ(json_call("bump", "{}"), "json 1");
  EXPECT_EQ(json_call("bump", "{}"), "json 2");
  // The missing object comes before the bad argument, so it is reported.
  EXPECT_EQ(json_call("needs_bridge", R"({"x":"bad"})"),
            "error \"state not managed for field `bridge` on command `needs_bridge`: no "
            "bv::dispatch::test_state::Bridge was registered\"");
  EXPECT_EQ(ran_.load(), 0);
}

TEST_F(DispatchTest, RunModesUseTheirThreads) {
  auto caller = std::this_thread::get_id();
  EXPECT_EQ(json_call("pair", R"({"a":"x","b":1})"), R"(json {"a":"x","b":1})");
  EXPECT_EQ(from_, caller);

  EXPECT_EQ(json_call("async_upper", R"({"text":"abc"})"), R"(json {"text":"ABC","thread":"async-worker"})");
  EXPECT_NE(from_, caller);

  EXPECT_EQ(json_call("where_blocking", "{}"), "json \"blocking-pool\"");

  // A bad argument of a task is answered by the task, not by the caller.
  EXPECT_EQ(json_call("async_upper", R"({})"),
            "error \"invalid args `text` for command `async_upper`: command async_upper missing required key text\"");
  EXPECT_TRUE(taken_);
  EXPECT_NE(from_, caller);
}

TEST_F(DispatchTest, NamesMatchExactly) {
  for (std::string_view name : {"Pair", " pair", "pair ", "pai", "pairs", "", "plugin:event|listen"}) {
    Answers answers;
    Invocation inv{std::string(name), JsonBody{"{}"}, {}, "main", true};
    EXPECT_FALSE(dispatch_command(table_, app_, std::move(inv), answers.reply())) << "'" << name << "'";
  }
  EXPECT_EQ(table_.size(), 14u);
  EXPECT_NE(table_.find("where_blocking"), nullptr);
}

TEST_F(DispatchTest, APanicIsAnsweredAsAnErrorAndRecorded) {
  std::vector<std::string> recorded;
  std::mutex m;
  auto previous = set_crash_recorder([&](const PanicInfo& info) {
    std::lock_guard l(m);
    recorded.push_back(info.unit + ": " + info.message);
  });
  EXPECT_EQ(json_call("boom", "{}"), "error \"command boom panicked: index out of range\"");
  EXPECT_EQ(json_call("boom_blocking", "{}"), "error \"command boom_blocking panicked: disk went away\"");
  EXPECT_EQ(json_call("pair", R"({"a":"after","b":2})"), R"(json {"a":"after","b":2})");
  set_crash_recorder(previous);
  EXPECT_EQ(recorded, (std::vector<std::string>{"command boom: index out of range",
                                                "command boom_blocking: disk went away"}));
}

TEST(CommandTableTest, ACommandDefinedTwiceIsABug) {
  std::vector<Command> commands = {command("a", RunMode::EventLoop, [] {}), command("a", RunMode::Async, [] {})};
  EXPECT_THROW(CommandTable{std::move(commands)}, Panic);
}

// A drive that stops answering, for each lane: its calls wait on a gate the
// test opens. However many of them wait, the calls of the other lane, the
// async workers, the blocking pool and the event loop answer; the lane's
// calls beyond its limit answer at once with its words, and once the drive
// answers every waiting call is answered and the lane takes calls again.
TEST(DriveLanes, CallsWaitingOnADriveHoldOnlyTheirLaneAndOneBeyondItsLimitIsToldAtOnce) {
  struct Lane {
    RunMode mode;
    std::string_view words;
    const char* thread;
    RunMode other;
  };
  const Lane lanes[] = {{RunMode::LocalIndex, kLocalIndexNotAnsweringText, "local-index", RunMode::DataFolder},
                        {RunMode::DataFolder, kDataFolderNotAnsweringText, "data-folder", RunMode::LocalIndex}};
  for (const Lane& lane : lanes) {
    SCOPED_TRACE(lane.thread);
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> waiting{0};
    // Two async workers and two pool threads: far fewer than the calls that wait.
    webview_shell::TaskRuntime runtime({2, 2});
    webview_shell::StateRegistry state;
    AppHandle app(state, runtime);
    CommandTable table({
        command("on_the_drive", lane.mode,
                [&, opened] {
                  ++waiting;
                  opened.wait();
                  return thread_name();
                }),
        command("beside_it", lane.other, [] { return thread_name(); }),
        command("a_task", RunMode::Async, [] { return thread_name(); }),
        command("on_the_pool", RunMode::Blocking, [] { return thread_name(); }),
        command("on_the_loop", RunMode::EventLoop, [] { return std::string("loop"); }),
    });
    const auto start = [&](std::string_view name) {
      auto answers = std::make_unique<Answers>();
      Invocation inv{std::string(name), JsonBody{"{}"}, {}, "main", true};
      EXPECT_TRUE(dispatch_command(table, app, std::move(inv), answers->reply()));
      return answers;
    };
    const auto answered = [](Answers& a) {
      std::lock_guard l(a.m);
      return !a.list.empty();
    };

    std::vector<std::unique_ptr<Answers>> held;
    for (std::size_t i = 0; i < kDriveLaneLimit; ++i) held.push_back(start("on_the_drive"));
    ASSERT_TRUE(bv::testing::poll_until([&] { return waiting == static_cast<int>(kDriveLaneLimit); },
                                        std::chrono::steady_clock::now() + 60s));
    for (int i = 0; i < 2; ++i) {
      auto refused = start("on_the_drive");
      ASSERT_TRUE(answered(*refused)) << "a call beyond the limit waited";
      EXPECT_EQ(text_of(refused->wait()), "error " + webview_shell::json_quote(lane.words));
    }
    const auto other_lane = std::string(lane.mode == RunMode::LocalIndex ? "data-folder" : "local-index");
    EXPECT_EQ(text_of(start("beside_it")->wait()), "json \"" + other_lane + "\"");
    EXPECT_EQ(text_of(start("a_task")->wait()), "json \"async-worker\"");
    EXPECT_EQ(text_of(start("on_the_pool")->wait()), "json \"blocking-pool\"");
    EXPECT_EQ(text_of(start("on_the_loop")->wait()), "json \"loop\"");
    for (auto& h : held) EXPECT_FALSE(answered(*h));
    EXPECT_EQ(runtime.lane_threads(lane.thread), kDriveLaneLimit);

    open.set_value();
    for (auto& h : held) EXPECT_EQ(text_of(h->wait()), std::string("json \"") + lane.thread + "\"");
    // Its threads finish their calls and take new ones; none more is made.
    std::unique_ptr<Answers> again;
    ASSERT_TRUE(bv::testing::poll_until(
        [&] {
          again = start("on_the_drive");
          return text_of(again->wait()) == std::string("json \"") + lane.thread + "\"";
        },
        std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(runtime.lane_threads(lane.thread), kDriveLaneLimit);
  }
}

TEST(ReplyTest, OnlyTheFirstAnswerCountsAndAnUnansweredCallIsNotLeftHanging) {
  std::vector<std::string> got;
  {
    Reply r([&](Answer a) { got.push_back(text_of(a)); });
    Reply copy = r;
    EXPECT_TRUE(copy.json("1"));
    EXPECT_FALSE(r.json("2"));
    EXPECT_TRUE(r.answered());
  }
  { Reply dropped([&](Answer a) { got.push_back(text_of(a)); }); }
  EXPECT_EQ(got, (std::vector<std::string>{"json 1", "error \"the command ended without an answer\""}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::dispatch
