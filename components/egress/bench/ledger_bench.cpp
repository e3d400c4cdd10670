// Recording is on the path of every network transfer, the cloud speech
// connections included: it should cost a lock and a call, nothing more.
#include <benchmark/benchmark.h>

#include <atomic>

#include "egress/gate.hpp"
#include "egress/ledger.hpp"

namespace {

using bv::egress::EgressCategory;
using bv::egress::EgressDirection;
using bv::egress::EgressEvent;
using bv::egress::EgressLedger;

const EgressEvent kEvent{"speech-to-text provider", "live speech to text: audio", 3200, EgressCategory::Content,
                         EgressDirection::Outbound};

void BM_RecordToSink(benchmark::State& state) {
  static EgressLedger ledger;
  static std::atomic<std::uint64_t> total{0};
  if (state.thread_index() == 0) {
    ledger.install_sink(bv::egress::make_egress_sink(
        [](const EgressEvent& e) { total.fetch_add(e.byte_count, std::memory_order_relaxed); }));
  }
  for (auto _ : state) ledger.record(kEvent);
  benchmark::DoNotOptimize(total.load());
}
BENCHMARK(BM_RecordToSink)->Threads(1)->Threads(4);

void BM_RecordPending(benchmark::State& state) {
  for (auto _ : state) {
    EgressLedger ledger;
    for (int i = 0; i < 1000; ++i) ledger.record(kEvent);
    benchmark::DoNotOptimize(ledger.pending_count());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RecordPending);

void BM_HostAllowed(benchmark::State& state) {
  const auto hosts = bv::egress::default_egress_hosts();
  const std::string url = "https://" + hosts.model_hub + "/org/model/resolve/main/model.onnx";
  for (auto _ : state) benchmark::DoNotOptimize(bv::egress::egress_host_allowed(url, EgressCategory::Model, hosts));
}
BENCHMARK(BM_HostAllowed);

}  // namespace
