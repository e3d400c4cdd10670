#pragma once
// The byte counters of one cloud worker, across every stream it opens,
// reported to the egress ledger at most every 5 s and once more when dropped.
// Owned by the worker's thread; only the ledger takes a lock.
#include <cstdint>

#include "base/clock.hpp"
#include "egress/ledger.hpp"

namespace bv::transcription::cloud_stream {

struct CloudStreamOptions;

class EgressTally {
 public:
  EgressTally(egress::EgressLedger& ledger, const Clock& clock);
  // The options' ledger and clock (the process's when unset).
  explicit EgressTally(const CloudStreamOptions& options);
  EgressTally(const EgressTally&) = delete;
  EgressTally& operator=(const EgressTally&) = delete;
  ~EgressTally();

  // Payload bytes of a counted message that was sent, of a text that was read.
  void add_sent(std::uint64_t bytes) { sent_ += bytes; }
  void add_received(std::uint64_t bytes) { received_ += bytes; }
  // Flushes when at least 5 whole seconds have passed since the last flush.
  void flush_if_due();
  // Records the non-zero counters (outbound first) and restarts them at 0.
  void flush();

  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

 private:
  egress::EgressLedger& ledger_;
  const Clock& clock_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  Instant last_flush_;
};

}  // namespace bv::transcription::cloud_stream
