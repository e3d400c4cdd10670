#pragma once
// The synced knowledge base, egress ledger, engine and probe commands; the
// update and model download commands; the kept-file text recognition and
// cloud reading commands. Also the small pieces of their wrappers that tests
// reach without a shell.
#include <functional>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "local-retrieval/probe/probe.hpp"
#include "records/results.hpp"

namespace bv::desktop::detail {

void add_source_commands(std::vector<dispatch::Command>& table);
void add_update_commands(std::vector<dispatch::Command>& table);
void add_ocr_commands(std::vector<dispatch::Command>& table);

// The front end's machine tier from the speed probe: the 95th percentile in
// whole milliseconds, the memory in whole MiB and the probe's own tier.
records::MachineTier machine_tier_of(const local_retrieval::SpeedProbe& probe);

// The answer of update_install for the updater's outcome: exactly
// "installed" starts the restart first and succeeds; any other text fails.
Result<records::UpdateInstallResult> update_install_answer(std::string outcome,
                                                           const std::function<void()>& start_restart);

}  // namespace bv::desktop::detail
