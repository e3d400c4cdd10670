#pragma once
// The synced knowledge base, egress ledger, engine and probe commands; the
// update and model download commands; the kept-file text recognition and
// cloud reading commands. Also the small pieces of their wrappers that tests
// reach without a shell.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "records/results.hpp"

namespace bv::desktop::detail {

// A shared object handed to a command body as its shared pointer, for bodies
// that keep it beyond the call (worker, download and prefetch threads).
template <class T>
struct SharedState {
  std::string_view name;
  struct Value {
    std::shared_ptr<T> object;
  };
  Result<Value> take(dispatch::CallState& call) const {
    auto object = dispatch::State<T>{name}.take(call);
    if (!object) return fail(object.error());
    return Value{std::move(*object)};
  }
};

void add_source_commands(std::vector<dispatch::Command>& table);
void add_update_commands(std::vector<dispatch::Command>& table);
void add_ocr_commands(std::vector<dispatch::Command>& table);
void add_practice_commands(std::vector<dispatch::Command>& table);

// The front end's machine tier from the speed probe: the 95th percentile in
// whole milliseconds, the memory in whole MiB and the probe's own tier.
records::MachineTier machine_tier_of(const local_retrieval::SpeedProbe& probe);

// The answer of update_install for the updater's outcome: exactly
// "installed" starts the restart first and succeeds; any other text fails.
Result<records::UpdateInstallResult> update_install_answer(std::string outcome,
                                                           const std::function<void()>& start_restart);

}  // namespace bv::desktop::detail
