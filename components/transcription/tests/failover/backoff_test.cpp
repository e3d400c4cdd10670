/*
 * Checks the retry schedule by itself, with made-up instants and no threads or sleeps. The helper
 * plays an outage in which each retry fails the moment it falls due, so the time of one failure
 * follows from the delay before it. The second test fills the running state by hand and checks
 * that a start resets it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "failover/scripted_tier.hpp"
#include "transcription/failover/failover.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using Secs = std::chrono::seconds;
using testing::live_backoff;

// Fails at each scheduled retry and gives the delays, in whole seconds.
std::vector<long> delays_after_failures(FailoverBackoff backoff, bv::Instant recovery, bv::Instant first_failure,
                                        int count) {
  backoff.start(recovery);
  std::vector<long> out;
  bv::Instant now = first_failure;
  for (int i = 0; i < count; ++i) {
    // Sets retry_at, which is then read both for the delay and as the time of the next failure.
    backoff.next_delay(now);
    out.push_back(std::chrono::duration_cast<Secs>(*backoff.retry_at - now).count());
    now = *backoff.retry_at;
  }
  return out;
}

TEST(FailoverBackoff, EscalatesWithinTheQuietTimeThenRetriesEverySecond) {
  const bv::Instant t0{};
  // Failures fall at 0, 1, 3, 7, 15, 25 and 35 s after the recovery. The doubling stops at 10 s,
  // and at 35 s the quiet time is over, so the delay drops back to 1 s.
  EXPECT_EQ(delays_after_failures(live_backoff(), t0, t0, 9), (std::vector<long>{1, 2, 4, 8, 10, 10, 1, 1, 1}));
  // Long after the last recovery every delay is the initial one.
  EXPECT_EQ(delays_after_failures(live_backoff(), t0, t0 + 40s, 4), (std::vector<long>{1, 1, 1, 1}));
}

TEST(FailoverBackoff, StartClearsTheRunningState) {
  FailoverBackoff backoff = live_backoff();
  backoff.current_delay = 8s;
  backoff.retry_at = bv::Instant{} + 5s;
  backoff.outage_announced = true;
  backoff.start(bv::Instant{} + 3s);
  EXPECT_EQ(backoff.current_delay, std::chrono::steady_clock::duration(1s));
  EXPECT_EQ(backoff.last_recovery, bv::Instant{} + 3s);
  EXPECT_FALSE(backoff.retry_at);
  EXPECT_FALSE(backoff.outage_announced);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
