// The synced knowledge base, egress ledger, inference engine and machine
// speed probe commands. The probe (seconds on the slow machines it is for)
// and the engine's retry (a download of up to 200 MiB) wait on the blocking
// pool: on one of the runtime's few async workers they would stall every
// other async command. Every command that waits on the local index lock
// behind index passes runs in the local index's lane.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "command_families.hpp"
#include "desktop/app.hpp"
#include "private-stores/removal.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/local_ai_engine.hpp"
#include "retrieval/source_bundles.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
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

void add_bundle_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"state"};
  const Arg<std::string> knowledge_base_id{"knowledgeBaseId"};
  table.push_back(command(
      "index_bundle_begin", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, const std::string& manifest) {
        return retrieval::begin_bundle_sync(state, id, manifest);
      },
      retrieval, knowledge_base_id, Arg<std::string>{"manifestJson"}));
  table.push_back(command(
      "index_bundle_part", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, std::uint32_t ordinal, const std::string& part) {
        return retrieval::stage_bundle_part(state, id, ordinal, part);
      },
      retrieval, knowledge_base_id, Arg<std::uint32_t>{"ordinal"}, Arg<std::string>{"partJson"}));
  table.push_back(command(
      "index_bundle_finish", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id, const std::string& display) {
        return retrieval::finish_bundle_sync(state, id, display);
      },
      retrieval, knowledge_base_id, Arg<std::string>{"displayPath"}));
  table.push_back(command(
      "index_bundle_forget", RunMode::LocalIndex,
      [](AppHandle app, RetrievalState& state, SharedState<PrivateSessionsDb>::Value sessions, const std::string& id) {
        return retrieval::forget_bundle(app, state, private_stores::practice_attempts_remover(sessions.object), id);
      },
      Handle{}, retrieval, SharedState<PrivateSessionsDb>{"db"}, knowledge_base_id));
  table.push_back(command(
      "index_bundle_synced_list", RunMode::LocalIndex,
      [](RetrievalState& state) { return state.synced_bundle_ids(); }, retrieval));
  table.push_back(command(
      "index_bundle_synced_files", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& id) { return retrieval::list_synced_bundle_files(state, id); },
      retrieval, knowledge_base_id));
}

void add_egress_commands(std::vector<dispatch::Command>& table) {
  const State<RetrievalState> retrieval{"state"};
  table.push_back(command(
      "egress_summary", RunMode::LocalIndex,
      [](RetrievalState& state, std::int64_t since, std::int64_t until, std::optional<std::int64_t> through) {
        return retrieval::summarize_egress(state, since, until, through);
      },
      retrieval, Arg<std::int64_t>{"sinceMs"}, Arg<std::int64_t>{"untilMs"}, Opt<std::int64_t>{"throughId"}));
  table.push_back(command(
      "list_egress_ledger", RunMode::LocalIndex,
      [](RetrievalState& state, std::uint32_t limit, std::optional<std::uint32_t> offset,
         std::optional<std::int64_t> before) {
        return retrieval::list_egress_entries(state, limit, offset.value_or(0), before);
      },
      retrieval, Arg<std::uint32_t>{"limit"}, Opt<std::uint32_t>{"offset"}, Opt<std::int64_t>{"before"}));
  table.push_back(command(
      "record_egress_event", RunMode::LocalIndex,
      [](RetrievalState& state, const std::string& destination, const std::string& direction, std::int64_t bytes,
         const std::string& purpose, const std::string& category,
         std::optional<std::int64_t> not_sent_of) -> Result<std::int64_t> {
        // The second report of a request whose fetch failed before any
        // answer: it marks the row the first one answered, as the gate's
        // second event does, and stores no row of its own.
        if (not_sent_of) {
          if (auto marked = retrieval::mark_front_end_egress_not_sent(state, *not_sent_of); !marked)
            return fail(marked.error());
          return *not_sent_of;
        }
        return retrieval::record_front_end_egress(state, destination, direction, bytes, purpose, category);
      },
      retrieval, Arg<std::string>{"destination"}, Arg<std::string>{"direction"}, Arg<std::int64_t>{"byteCount"},
      Arg<std::string>{"purpose"}, Arg<std::string>{"category"}, Opt<std::int64_t>{"notSentOf"}));
}

}  // namespace

void add_source_commands(std::vector<dispatch::Command>& table) {
  add_bundle_commands(table);
  add_egress_commands(table);
  add_engine_commands(table);
}

}  // namespace bv::desktop::detail
