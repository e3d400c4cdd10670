#pragma once
// The live tests' emitter: every event with its payload and the steady time
// it arrived, safe to call from the session's threads at once.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "live/emitter.hpp"

namespace bv::live::testing {

struct RecordingEmitter final : EventEmitter {
  struct Entry {
    std::string name;
    std::string json;
    std::chrono::steady_clock::time_point at;
  };

  Result<void> emit(std::string_view event, std::string json) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), std::move(json), std::chrono::steady_clock::now()});
    return {};
  }
  std::vector<Entry> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool has(std::string_view name) {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.name == name) return true;
    return false;
  }

  std::mutex mutex;
  std::vector<Entry> events;
};

}  // namespace bv::live::testing
