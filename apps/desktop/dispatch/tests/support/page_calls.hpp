#pragma once
// Commands called through a command table as a page calls them, each answer as
// the page sees it: the JSON value, "error " and the error value, or "bytes "
// and the body.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/dispatch.hpp"

namespace bv::dispatch::testing {

inline std::string page_answer(const webview_shell::Answer& a) {
  if (auto* j = std::get_if<webview_shell::JsonAnswer>(&a)) return j->text;
  if (auto* e = std::get_if<webview_shell::ErrorAnswer>(&a)) return "error " + e->json;
  const auto& bytes = std::get<webview_shell::BytesAnswer>(a).bytes;
  return "bytes " + std::string(bytes.begin(), bytes.end());
}

// One call from the main window with JSON arguments, waited for (the limit
// only keeps a broken test from hanging).
inline std::string call_command(const CommandTable& table, const AppHandle& app, std::string command,
                                std::string args = "{}") {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  webview_shell::Reply reply([answer](webview_shell::Answer a) { answer->set_value(page_answer(a)); });
  webview_shell::Invocation inv{std::move(command), webview_shell::JsonBody{std::move(args)}, {}, "main"};
  EXPECT_TRUE(dispatch_command(table, app, std::move(inv), reply));
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return "no answer";
  }
  return future.get();
}

}  // namespace bv::dispatch::testing
