#pragma once
// One command call from a page as the shell hands it to the application, and
// the answer that goes back. The shell knows no command: it carries JSON text
// or raw bytes in and JSON text, raw bytes or an error value out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bv::webview_shell {

using Bytes = std::vector<std::uint8_t>;

// The body of a call: JSON text as the page sent it, or raw bytes.
struct JsonBody {
  std::string text;
};
using Body = std::variant<JsonBody, Bytes>;

// Request headers in the order received, names lowercased.
class Headers {
 public:
  Headers() = default;
  void add(std::string_view name, std::string_view value);
  // The first value of `name`, compared without regard to ASCII case.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What a call is answered with.
struct JsonAnswer {
  std::string text;  // a JSON value
};
struct BytesAnswer {
  Bytes bytes;
};
struct ErrorAnswer {
  std::string json;  // the error value as JSON (as a rule a JSON string)
};
using Answer = std::variant<JsonAnswer, BytesAnswer, ErrorAnswer>;

// Answers one call exactly once, from any thread. Copies share the call: the
// first answer wins and later ones are ignored. When the last copy goes away
// unanswered, the call is answered with kNoAnswerText so no page waits
// forever.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Reply(Sink sink);

  // True when this answer was delivered, false when the call had one already.
  bool answer(Answer a) const;
  bool json(std::string text) const { return answer(JsonAnswer{std::move(text)}); }
  bool bytes(Bytes b) const { return answer(BytesAnswer{std::move(b)}); }
  // The error value is the message as a JSON string.
  bool error(std::string_view message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view kNoAnswerText = "the command ended without an answer";

// One call, as the dispatcher receives it.
struct Invocation {
  std::string command;
  Body body;
  Headers headers;
  std::string window;  // label of the calling window, taken from the web view that sent it
  bool own_page = true;
};

// Takes the call over and returns true, or returns false when the name is no
// command of the application (the shell then answers "Command X not found").
using Dispatcher = std::function<bool(Invocation&&, Reply)>;

std::string not_found_text(std::string_view command);

// The error answered for a command that panicked.
std::string panicked_text(std::string_view command, std::string_view message);

// A string as a JSON string literal.
std::string json_quote(std::string_view text);

}  // namespace bv::webview_shell
