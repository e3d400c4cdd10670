// The idle unload of the model slots and the resident dense cache.
#include <malloc.h>

#include "base/panic.hpp"
#include "local-retrieval/search/arms.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

using namespace std::chrono_literals;
namespace lr = local_retrieval;

namespace {
constexpr std::uint64_t kStrongMachineBytes = 17179869184ull;  // 16 GiB
constexpr unsigned kStrongMachineCores = 8;
// Rows of keyword postings built per batch, and batches per idle pass: the
// index lock is released between batches, so a search waits for one at most.
constexpr std::size_t kPostingsBatchRows = 2000;
constexpr int kPostingsBatchesPerPass = 10;

// A store written by an earlier version gets its keyword postings a little
// at a time; its searches rank the one-pass way until they are all in.
void build_keyword_postings_some(RetrievalState& state) {
  for (int i = 0; i < kPostingsBatchesPerPass; ++i) {
    auto index = lock_part(state.local_index);
    if (!index) return;
    auto done = lr::store_build_keyword_postings(**index, kPostingsBatchRows);
    if (!done || *done) return;
  }
}

// Free heap the allocator may keep; past it, or once a model has gone (its
// arena leaves the heap in pieces the allocator would keep), an idle pass
// gives the rest back to the system instead of leaving it counted in the
// program's memory.
constexpr std::size_t kKeptFreeHeapBytes = std::size_t{8} << 20;

void return_freed_memory(bool model_unloaded) {
  if (model_unloaded || mallinfo2().fordblks > kKeptFreeHeapBytes) malloc_trim(0);
}

// Once the dense index has gone, the store's mapped pages go with it (the
// store lock first, then the cache, as everywhere). A model idle for the
// limit means the searches stopped that long ago: the store's cached pages go
// too, before the heap is trimmed.
void release_store_memory(RetrievalState& state, bool model_unloaded) {
  auto index = lock_part(state.local_index);
  if (!index) return;
  if (!state.dense_cache.current()) (void)lr::store_set_mapped_reads(**index, false);
  if (model_unloaded) (void)lr::store_release_memory(**index);
}

}  // namespace

std::chrono::seconds idle_unload_limit(const lr::MemoryProbe& memory_now, const lr::MachineProfile& profile) {
  if (memory_now.low_memory) return 30s;
  const bool strong =
      !profile.constrained && profile.cores >= kStrongMachineCores && profile.memory_bytes >= kStrongMachineBytes;
  return strong ? 300s : 60s;
}

std::optional<std::chrono::seconds> idle_unload_pass(RetrievalState& state, bool live_session,
                                                     const lr::MemoryProbe& memory_now,
                                                     const lr::MachineProfile& profile) {
  // No model is unloaded while a live session runs.
  if (live_session) return std::nullopt;
  const std::chrono::seconds limit = idle_unload_limit(memory_now, profile);
  bool unloaded = evict_idle_embedder(state.embedder, limit);
  unloaded = evict_idle_cross_encoder(state.reranker, limit) || unloaded;
  unloaded = evict_idle_cross_encoder(state.answer_check, limit) || unloaded;
  unloaded = evict_idle_pair_model(state.repeat_check, limit) || unloaded;
  unloaded = evict_idle_pair_model(*state.multilingual, limit) || unloaded;
  lr::QuantIndex::drop_if_idle(state.dense_cache, limit);
  release_store_memory(state, unloaded);
  return_freed_memory(unloaded);
  build_keyword_postings_some(state);
  return limit;
}

void dense_cache_idle_unload(RetrievalState& state, const IdleUnloadInputs& inputs, Sleeper& sleeper) {
  for (;;) {
    sleeper.sleep_for(IDLE_UNLOAD_PERIOD);
    const bool live = inputs.live_session_runs && inputs.live_session_runs();
    (void)idle_unload_pass(state, live, live ? lr::MemoryProbe{} : inputs.probe_memory(), inputs.profile);
  }
}

std::thread spawn_idle_unload(std::shared_ptr<RetrievalState> state, IdleUnloadInputs inputs, Sleeper& sleeper) {
  return std::thread([state = std::move(state), inputs = std::move(inputs), &sleeper] {
    (void)catch_panic("dense_cache_idle_unload", [&] { dense_cache_idle_unload(*state, inputs, sleeper); });
  });
}

}  // namespace bv::retrieval
