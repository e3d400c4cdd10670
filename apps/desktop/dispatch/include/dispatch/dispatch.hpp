#pragma once
// The command table and the frame every command shares: the name matched
// exactly, the parameters taken in declaration order (the application
// handle, shared objects by type, JSON arguments by key, or the raw request),
// the body run on the event loop, as a task, on the blocking pool, or in the
// lane of the drive it may wait on, and exactly one answer per call. A panic
// inside a command is recorded and answered as an error; the next call runs
// normally.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/panic.hpp"
#include "base/result.hpp"
#include "records/decode.hpp"
#include "records/json.hpp"
#include "records/writer.hpp"
#include "webview-shell/invoke.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::webview_shell {
class Shell;
}

namespace bv::dispatch {

using records::Json;
using webview_shell::Answer;
using webview_shell::Bytes;
using webview_shell::Headers;
using webview_shell::Invocation;
using webview_shell::Reply;

// Where a command's body runs: on the event loop; as a task on the few
// async workers (it waits on nothing but memory and short locks); on the
// blocking pool (it waits on a server, a device, a download or the user);
// or in a drive's lane: DataFolder for a body that reads or writes the data
// folder's files and databases, LocalIndex for one that waits on the local
// index's lock, which indexing holds across its writes (and which may read
// a kept folder). A drive that stops answering holds its lane's calls, never
// the workers or the pool the other calls need.
enum class RunMode { EventLoop, Async, Blocking, DataFolder, LocalIndex };

// A drive's lane: at most kDriveLaneLimit calls out at once, each on a thread
// of its own; a call beyond them answers at once with the lane's words.
inline constexpr std::size_t kDriveLaneLimit = 16;
inline constexpr std::string_view kDataFolderNotAnsweringText =
    "Brisvander's data folder isn't answering, so this can't be done now: the drive it is on may be slow, "
    "disconnected or off the network. Try again once the drive answers.";
inline constexpr std::string_view kLocalIndexNotAnsweringText =
    "Brisvander's index of your files isn't answering, so this can't be done now: an indexing pass may still be "
    "writing to it, or the drive of Brisvander's data folder may be slow or not answering. Try again in a moment.";
struct DriveLane {
  std::string_view name;  // its threads' name
  std::string_view full_text;
};
// The lane of a drive's run mode; none for the others.
std::optional<DriveLane> drive_lane(RunMode mode);

// What a command takes to reach the windows, the events and the shared
// objects. The shell is absent where commands run without windows.
class AppHandle {
 public:
  AppHandle(webview_shell::StateRegistry& state, webview_shell::TaskRuntime& runtime,
            webview_shell::Shell* shell = nullptr)
      : state_(&state), runtime_(&runtime), shell_(shell) {}
  webview_shell::StateRegistry& state() const { return *state_; }
  webview_shell::TaskRuntime& runtime() const { return *runtime_; }
  webview_shell::Shell* shell() const { return shell_; }

 private:
  webview_shell::StateRegistry* state_;
  webview_shell::TaskRuntime* runtime_;
  webview_shell::Shell* shell_;
};

// The body and headers of a raw-body call, handed over unchanged.
struct RawRequest {
  Bytes body;
  Headers headers;
};

// One call on its way through the frame; only one thread touches it at a time.
class CallState {
 public:
  CallState(Invocation inv, AppHandle app) : inv_(std::move(inv)), app_(app) {}
  const Invocation& invocation() const { return inv_; }
  const std::string& command() const { return inv_.command; }
  const AppHandle& app() const { return app_; }
  // The arguments by key; the JSON text is parsed on first use.
  bv::Result<records::CallArgs> args(std::string_view key);
  // Moves the raw body out (a raw-request parameter takes it once).
  std::optional<RawRequest> take_raw();

 private:
  Invocation inv_;
  AppHandle app_;
  std::optional<bv::Result<Json>> parsed_;
};

// ---- parameters -------------------------------------------------------------

// A required JSON argument; Arg<Json> takes any value, null included.
template <class T>
struct Arg {
  std::string_view key;
  using Value = T;
  bv::Result<T> take(CallState& call) const {
    auto args = call.args(key);
    if (!args) return bv::fail(args.error());
    return records::take_arg<T>(*args, call.command(), key);
  }
};

// An optional JSON argument: absent or null gives no value.
template <class T>
struct Opt {
  std::string_view key;
  using Value = std::optional<T>;
  bv::Result<Value> take(CallState& call) const {
    auto args = call.args(key);
    if (!args) return bv::fail(args.error());
    return records::take_optional_arg<T>(*args, call.command(), key);
  }
};

std::string missing_state_text(std::string_view parameter, std::string_view command, std::string_view type);

// A shared object, found by its type; the name labels it in error texts.
template <class T>
struct State {
  std::string_view name;
  using Value = std::shared_ptr<T>;
  bv::Result<Value> take(CallState& call) const {
    auto object = call.app().state().template try_state<T>();
    if (!object) return bv::fail(missing_state_text(name, call.command(), webview_shell::type_name<T>()));
    return object;
  }
};

struct Handle {
  using Value = AppHandle;
  bv::Result<Value> take(CallState& call) const { return call.app(); }
};

// The raw request; a JSON body fails with the command's own text.
struct Raw {
  std::string_view json_body_text;
  using Value = RawRequest;
  bv::Result<Value> take(CallState& call) const {
    auto raw = call.take_raw();
    if (!raw) return bv::fail(std::string(json_body_text));
    return std::move(*raw);
  }
};

// ---- answers ----------------------------------------------------------------

// An error value that is not a text (a record), sent as it stands.
struct ErrorValue {
  Json value;
};

Answer answer_error_text(std::string_view message);
Answer answer_json(const Json& value);
inline Answer answer_of(Answer a) { return a; }
inline Answer answer_of(Bytes bytes) { return webview_shell::BytesAnswer{std::move(bytes)}; }
inline Answer answer_of(const ErrorValue& e) { return webview_shell::ErrorAnswer{records::to_json(e.value)}; }
// Any value the records writer can write: records, lists, optionals (absent
// is null), texts, numbers, booleans and JSON values.
template <class T>
  requires requires(records::JsonWriter& w, const T& v) { records::write_value(w, v); }
Answer answer_of(const T& value) {
  return webview_shell::JsonAnswer{records::to_json(value)};
}
template <class T, class E>
Answer answer_of(std::expected<T, E> result) {
  if (!result) {
    if constexpr (std::is_same_v<E, ErrorValue>) {
      return answer_of(result.error());
    } else {
      return answer_error_text(result.error());
    }
  }
  if constexpr (std::is_void_v<T>) {
    return answer_json(Json(nullptr));
  } else {
    return answer_of(std::move(*result));
  }
}

using webview_shell::panicked_text;

// ---- commands -----------------------------------------------------------------

// Takes the parameters; on success gives the body's work, ready to run.
using Prepared = std::expected<std::function<Answer()>, Answer>;

struct Command {
  std::string_view name;
  RunMode mode = RunMode::EventLoop;
  std::function<Prepared(CallState&)> prepare;
};

namespace detail {
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};

template <class P>
decltype(auto) pass(typename P::Value& v) {
  if constexpr (is_shared<typename P::Value>::value) {
    return *v;  // a shared object reaches the body by reference
  } else {
    return std::move(v);
  }
}
}  // namespace detail

// A command whose body takes the parameters' values in order (a shared
// object as T&) and returns anything answer_of accepts, or nothing.
template <class F, class... Ps>
Command command(std::string_view name, RunMode mode, F body, Ps... params) {
  Command c;
  c.name = name;
  c.mode = mode;
  c.prepare = [body = std::move(body), params = std::make_tuple(params...)](CallState& call) -> Prepared {
    auto values = std::make_shared<std::tuple<std::optional<typename Ps::Value>...>>();
    std::string error;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        auto r = std::get<I>(params).take(call);
        if (!r) {
          error = std::move(r.error());
          return false;
        }
        std::get<I>(*values).emplace(std::move(*r));
        return true;
      }() && ...);
    }(std::index_sequence_for<Ps...>{});
    if (!ok) return std::unexpected(answer_error_text(error));
    return [body, values]() -> Answer {
      return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
        using R = std::invoke_result_t<const F&, decltype(detail::pass<Ps>(*std::get<I>(*values)))...>;
        if constexpr (std::is_void_v<R>) {
          body(detail::pass<Ps>(*std::get<I>(*values))...);
          return answer_json(Json(nullptr));
        } else {
          return answer_of(body(detail::pass<Ps>(*std::get<I>(*values))...));
        }
      }(std::index_sequence_for<Ps...>{});
    };
  };
  return c;
}

// The fixed table; names are matched exactly, without allocating.
class CommandTable {
 public:
  explicit CommandTable(std::vector<Command> commands);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::vector<Command> commands_;  // sorted by name
};

// Takes one call: false when the name is no command (nothing is answered),
// true when the call was answered or will be by the task it started.
bool dispatch_command(const CommandTable& table, const AppHandle& app, Invocation&& call, Reply reply);

// A shell dispatcher over the table.
webview_shell::Dispatcher make_dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app);

}  // namespace bv::dispatch
