/*
 * Moves the pending sent_ and received_ counts into the egress ledger, as outbound audio and
 * inbound transcript. flush_if_due holds this to steps of at least five seconds, and the
 * destructor flushes whatever remains.
 */
#include "transcription/cloud_stream/tally.hpp"

#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream {

namespace {
constexpr std::string_view kDestination = "speech-to-text provider";
constexpr std::string_view kAudio = "live speech to text: audio";
constexpr std::string_view kTranscript = "live speech to text: transcript";
}  // namespace

EgressTally::EgressTally(egress::EgressLedger& ledger, const Clock& clock)
    : ledger_(ledger), clock_(clock), last_flush_(clock.now()) {}

EgressTally::EgressTally(const CloudStreamOptions& options)
    : EgressTally(options.ledger ? *options.ledger : egress::EgressLedger::global(),
                  options.clock ? *options.clock : system_clock()) {}

EgressTally::~EgressTally() { flush(); }

// No timer runs here: the age of the last flush is checked only when this is called, so counts can
// wait longer than five seconds.
void EgressTally::flush_if_due() {
  if (clock_.now() - last_flush_ >= std::chrono::seconds(5)) flush();
}

void EgressTally::flush() {
  using egress::EgressCategory;
  using egress::EgressDirection;
  if (sent_ > 0) ledger_.record({kDestination, kAudio, sent_, EgressCategory::Content, EgressDirection::Outbound});
  if (received_ > 0) {
    ledger_.record({kDestination, kTranscript, received_, EgressCategory::Content, EgressDirection::Inbound});
  }
  // Cleared after recording so that no count is reported twice.
  sent_ = 0;
  received_ = 0;
  last_flush_ = clock_.now();
}

}  // namespace bv::transcription::cloud_stream
