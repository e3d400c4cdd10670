// Steady-state calls allocate nothing but their own output.
#include <gtest/gtest.h>

#include <atomic>

#include "audio-dsp/dsp_chain.hpp"
#include "base/testing/allocation_counter.hpp"
#include "support.hpp"

namespace bv::audio_dsp {
namespace {
namespace BV_UNITY_ID {

using Counted = bv::testing::AllocationCount;

// Both directions get 20 ms interleaved batches, at rates with and without a whole-number ratio to
// 16 kHz. The first half of the six-second signal lets the buffers grow uncounted; the second
// half, continuing from the same index, is counted call by call.
TEST(DspChainAllocation, SteadyCallsAllocateOnlyTheirOutput) {
  for (auto [rate, channels] : {std::pair{48000u, 2}, std::pair{16000u, 1}, std::pair{44100u, 2}}) {
    SCOPED_TRACE(rate);
    auto chain = DspChain::create(rate, std::uint16_t(channels));
    const auto sig = test::white_noise(0.05, rate, 6.0, 2);
    std::vector<float> inter;
    for (float s : sig)
      for (int c = 0; c < channels; ++c) inter.push_back(s);
    const std::size_t batch = rate / 50 * std::size_t(channels);
    std::size_t i = 0;
    for (; i + batch <= inter.size() / 2; i += batch) {  // warm up: buffers reach their size
      ASSERT_TRUE(chain->push_reference(std::span<const float>(inter).subspan(i, batch)));
      ASSERT_TRUE(chain->process(std::span<const float>(inter).subspan(i, batch)));
    }
    for (; i + batch <= inter.size(); i += batch) {
      Counted push;
      ASSERT_TRUE(chain->push_reference(std::span<const float>(inter).subspan(i, batch)));
      // Queueing a batch must fit in storage the warm-up already claimed.
      EXPECT_EQ(push.stop(), 0u);
      Counted process;
      auto out = chain->process(std::span<const float>(inter).subspan(i, batch));
      // The count is taken before the assertions, so their own allocations stay out of it.
      const auto n = process.stop();
      ASSERT_TRUE(out);
      // One allocation covers the whole returned vector, so it must not grow in steps; an empty
      // result may allocate nothing.
      EXPECT_EQ(n, out->empty() ? 0u : 1u);
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_dsp
