#pragma once
// What the sampler tests share: a sleeper that drives a manual clock and
// raises the stop flag after a number of turns, the events a loop emitted,
// and an empty retrieval state over a fresh index.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "desktop/samplers.hpp"
#include "local-retrieval/store/store.hpp"

namespace bv::desktop::testing {

// Each sleep advances the clock; the sleep that would start turn `turns + 1`
// raises the stop flag instead, so a loop runs exactly `turns` turns.
struct TurnSleeper final : Sleeper {
  TurnSleeper(ManualClock& clock, std::atomic<bool>& stop, int turns) : clock(clock), stop(stop), left(turns) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    clock.advance(d);
    if (left-- == 0) stop = true;
  }
  ManualClock& clock;
  std::atomic<bool>& stop;
  int left;
};

struct Emitted {
  std::string event;
  std::string text;  // the payload as written
  nlohmann::json payload;
};

struct EventLog {
  std::vector<Emitted> events;
  EventEmitter emitter() {
    return [this](std::string_view event, std::string payload) {
      events.push_back({std::string(event), payload, nlohmann::json::parse(payload)});
    };
  }
};

inline std::shared_ptr<RetrievalState> empty_retrieval_state(const std::filesystem::path& dir, const Clock& clock) {
  auto store = local_retrieval::store_open(dir / std::string(local_retrieval::STORE_FILE_NAME));
  if (!store) return nullptr;
  return std::make_shared<RetrievalState>(std::move(*store), clock);
}

}  // namespace bv::desktop::testing
