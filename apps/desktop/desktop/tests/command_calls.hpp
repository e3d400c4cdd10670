#pragma once
// Calls through the application's command table as a page makes them, on a
// handle the test chooses, with each answer as the page sees it: the JSON
// value, "error " and the error value, or "bytes " and the body.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "page_calls.hpp"
#include "internal.hpp"
#include "records/json.hpp"

namespace bv::desktop::testing {

using dispatch::testing::page_answer;
inline std::string error_of(std::string_view text) { return "error " + records::to_json(std::string(text)); }

class CommandCalls {
 public:
  // Starts the call; the future holds its one answer.
  std::future<std::string> start(const dispatch::AppHandle& app, std::string command, webview_shell::Body body,
                                 webview_shell::Headers headers = {}) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    webview_shell::Reply reply([answer](webview_shell::Answer a) { answer->set_value(page_answer(a)); });
    webview_shell::Invocation inv{std::move(command), std::move(body), std::move(headers), "main"};
    EXPECT_TRUE(dispatch::dispatch_command(*table_, app, std::move(inv), reply));
    return future;
  }
  std::future<std::string> start(const dispatch::AppHandle& app, std::string command, std::string args = "{}") {
    return start(app, std::move(command), webview_shell::JsonBody{std::move(args)});
  }
  // Waits for the answer (the limit only keeps a broken test from hanging).
  static std::string wait(std::future<std::string>& future) {
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return "no answer";
    }
    return future.get();
  }
  std::string call(const dispatch::AppHandle& app, std::string command, std::string args = "{}") {
    auto future = start(app, std::move(command), std::move(args));
    return wait(future);
  }
  std::string call_raw(const dispatch::AppHandle& app, std::string command, webview_shell::Bytes body,
                       webview_shell::Headers headers = {}) {
    auto future = start(app, std::move(command), std::move(body), std::move(headers));
    return wait(future);
  }

 private:
  std::shared_ptr<const dispatch::CommandTable> table_ = detail::app_commands();
};

// True when a task queued on the runtime's async workers runs while the
// given calls are still unanswered.
inline bool async_workers_free_while(webview_shell::TaskRuntime& runtime,
                                     std::vector<std::future<std::string>>& pending) {
  std::promise<bool> ran;
  auto done = ran.get_future();
  runtime.spawn([&] {
    bool all_pending = true;
    for (auto& f : pending)
      all_pending = all_pending && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    ran.set_value(all_pending);
  });
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready && done.get();
}

}  // namespace bv::desktop::testing
