// The synced knowledge base, egress ledger, inference engine and machine
// speed probe commands. The probe (seconds on the slow machines it is for)
// and the engine's retry (a download of up to 200 MiB) wait on the blocking
// pool: on one of the runtime's few async workers they would stall every
// other async command.
#include <algorithm>

#include "command_families.hpp"
#include "desktop/app.hpp"
#include "retrieval/local_ai_engine.hpp"

namespace bv::desktop::detail {

using dispatch::command;
using dispatch::RunMode;
using dispatch::State;

records::MachineTier machine_tier_of(const local_retrieval::SpeedProbe& probe) {
  records::MachineTier t;
  t.logical_cores = probe.logical_cores;
  const auto ns = std::max<std::chrono::nanoseconds::rep>(probe.p95.count(), 0);
  t.measured_p95_ms = static_cast<unsigned __int128>(ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
  t.tier = static_cast<records::MachineClass>(std::min<std::uint8_t>(probe.tier, 3));
  t.strategy_implemented = probe.strategy_implemented;
  t.low_ram_mode = probe.memory.low_memory;
  t.total_memory_mb = probe.memory.total_bytes / 1'048'576;
  return t;
}

namespace {

void add_engine_commands(std::vector<dispatch::Command>& table) {
  table.push_back(command(
      "local_ai_engine_retry", RunMode::Blocking,
      [](const LocalAiEngine& engine) { return retrieval::local_ai_engine_retry(engine); },
      State<LocalAiEngine>{"engine"}));
  table.push_back(command("local_ai_engine_status", RunMode::EventLoop,
                          [] { return retrieval::local_ai_engine_status(); }));
  table.push_back(command("capability_probe", RunMode::Blocking,
                          [] { return machine_tier_of(local_retrieval::probe_search_speed()); }));
}

}  // namespace

void add_source_commands(std::vector<dispatch::Command>& table) { add_engine_commands(table); }

}  // namespace bv::desktop::detail
