#include "webview-shell/invoke.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bv::webview_shell {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}
}  // namespace

void Headers::add(std::string_view name, std::string_view value) { items_.emplace_back(lowered(name), value); }

std::optional<std::string> Headers::get(std::string_view name) const {
  std::string want = lowered(name);
  for (const auto& [n, v] : items_)
    if (n == want) return v;
  return std::nullopt;
}

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(ErrorAnswer{json_quote(kNoAnswerText)});
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::answer(Answer a) const {
  if (state_->done.exchange(true)) return false;
  state_->sink(std::move(a));
  return true;
}

bool Reply::error(std::string_view message) const { return answer(ErrorAnswer{json_quote(message)}); }

bool Reply::answered() const { return state_->done.load(); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string panicked_text(std::string_view command, std::string_view message) {
  return fmt::format("command {} panicked: {}", command, message);
}

std::string json_quote(std::string_view text) {
  // Invalid UTF-8 is replaced rather than thrown on: error texts may quote input.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bv::webview_shell
