#include "dispatch/dispatch.hpp"

#include <fmt/format.h>

namespace bv::dispatch {

bv::Result<records::CallArgs> CallState::args(std::string_view key) {
  const auto* json = std::get_if<webview_shell::JsonBody>(&inv_.body);
  if (!json) return records::CallArgs::raw_body();
  if (!parsed_) parsed_ = records::parse_call_args(json->text);
  if (!*parsed_) return bv::fail(records::invalid_args(key, inv_.command, parsed_->error()));
  return records::CallArgs::json(**parsed_);
}

std::optional<RawRequest> CallState::take_raw() {
  auto* bytes = std::get_if<Bytes>(&inv_.body);
  if (!bytes) return std::nullopt;
  return RawRequest{std::move(*bytes), inv_.headers};
}

std::string missing_state_text(std::string_view parameter, std::string_view command, std::string_view type) {
  return fmt::format("state not managed for field `{}` on command `{}`: no {} was registered", parameter, command,
                     type);
}

Answer answer_error_text(std::string_view message) {
  return webview_shell::ErrorAnswer{webview_shell::json_quote(message)};
}

Answer answer_json(const Json& value) { return webview_shell::JsonAnswer{records::to_json(value)}; }

CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
  std::sort(commands_.begin(), commands_.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  auto dup = std::adjacent_find(commands_.begin(), commands_.end(),
                                [](const Command& a, const Command& b) { return a.name == b.name; });
  if (dup != commands_.end()) bv::panic(fmt::format("command {} is defined twice", dup->name));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(commands_.begin(), commands_.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  if (it == commands_.end() || it->name != name) return nullptr;
  return &*it;
}

namespace {

// Runs one step of a command inside the panic boundary; a panic becomes the
// call's error answer.
template <class F>
auto guarded(std::string_view command, F&& step) -> std::expected<std::invoke_result_t<F>, Answer> {
  auto r = bv::catch_panic(fmt::format("command {}", command), std::forward<F>(step));
  if (!r) return std::unexpected(answer_error_text(panicked_text(command, r.error().message)));
  return std::move(*r);
}

void run_prepared(const Command& cmd, CallState& call, const Reply& reply) {
  auto prepared = guarded(cmd.name, [&] { return cmd.prepare(call); });
  if (!prepared) {
    reply.answer(std::move(prepared.error()));
  } else if (!*prepared) {
    reply.answer(std::move(prepared->error()));
  } else {
    auto answer = guarded(cmd.name, **prepared);
    reply.answer(answer ? std::move(*answer) : std::move(answer.error()));
  }
}

}  // namespace

std::optional<DriveLane> drive_lane(RunMode mode) {
  switch (mode) {
    case RunMode::DataFolder:
      return DriveLane{"data-folder", kDataFolderNotAnsweringText};
    case RunMode::LocalIndex:
      return DriveLane{"local-index", kLocalIndexNotAnsweringText};
    case RunMode::EventLoop:
    case RunMode::Async:
    case RunMode::Blocking:
      break;
  }
  return std::nullopt;
}

bool dispatch_command(const CommandTable& table, const AppHandle& app, Invocation&& inv, Reply reply) {
  const Command* cmd = table.find(inv.command);
  if (!cmd) return false;
  auto call = std::make_shared<CallState>(std::move(inv), app);
  auto run = [cmd, call, reply] { run_prepared(*cmd, *call, reply); };
  switch (cmd->mode) {
    case RunMode::EventLoop:
      run();
      break;
    case RunMode::Async:
      app.runtime().spawn(std::move(run));
      break;
    // Taken and run on the pool alike: a call there never waits for an
    // async worker.
    case RunMode::Blocking:
      app.runtime().spawn_blocking(std::move(run));
      break;
    case RunMode::DataFolder:
    case RunMode::LocalIndex: {
      const DriveLane lane = *drive_lane(cmd->mode);
      if (!app.runtime().try_spawn_on_lane(lane.name, kDriveLaneLimit, std::move(run)))
        reply.answer(answer_error_text(lane.full_text));
      break;
    }
  }
  return true;
}

webview_shell::Dispatcher make_dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app) {
  return [table = std::move(table), app](Invocation&& inv, Reply reply) {
    return dispatch_command(*table, app, std::move(inv), std::move(reply));
  };
}

}  // namespace bv::dispatch
