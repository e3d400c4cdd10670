// Steady-state echo-reference calls allocate nothing but their output.
#include <gtest/gtest.h>

#include "base/testing/allocation_counter.hpp"
#include "live/echo_reference.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

TEST(EchoReferenceAllocation, PushDrainAndAlignReuseTheirStorage) {
  auto rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
  auto channels = std::make_shared<std::atomic<std::uint16_t>>(2);
  ManualClock clock;
  EchoReference ref(rate, channels, clock);
  ref.draining() = true;  // live throughout: batches wait for their reference
  MicAlignQueue q;
  const std::vector<float> loop(1920, 0.1f), mic(960, 0.2f);  // 20 ms each
  std::vector<float> drained;
  drained.reserve(1920 * 4);
  // Odd rounds bring 40 ms of reference; even rounds none, so every other
  // microphone batch is held and released with the next.
  for (int i = 0; i < 400; ++i) {
    const bool counted = i >= 100;  // after a warm-up in which the buffers reach their size
    std::size_t pushes = 0;
    if (i % 2 == 1) pushes = bv::testing::count_allocations([&] { ref.push(loop); ref.push(loop); });
    const std::size_t drains = bv::testing::count_allocations([&] { ref.drain(drained); });
    AlignResult out;
    const std::size_t aligns = bv::testing::count_allocations([&] { out = align_echo_reference(q, mic, 48000, 1, ref, clock.now()); });
    clock.advance(std::chrono::milliseconds(20));
    if (!counted) continue;
    EXPECT_EQ(pushes, 0u) << i;
    EXPECT_EQ(drains, 0u) << i;
    EXPECT_EQ(out.samples.size(), i % 2 == 1 ? 1920u : 0u) << i;
    EXPECT_EQ(aligns, out.samples.empty() ? 0u : 1u) << i;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
