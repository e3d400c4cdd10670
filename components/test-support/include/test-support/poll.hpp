#pragma once
// Waiting for a condition a test cannot be told of (a thread or process that
// ends, a file that appears): look again every few milliseconds until it
// holds or the deadline passes, never a fixed sleep and then a count.
#include <chrono>
#include <thread>

namespace bv::testing {

// Whether `done()` held before `deadline`.
template <typename Done>
bool poll_until(Done&& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace bv::testing
