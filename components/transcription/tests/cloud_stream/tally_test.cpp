/*
 * Checks how sent and received byte counts become ledger events, using a fake vendor server or
 * bare calls with a hand-moved clock. Counts gather in the tally until a flush writes one event
 * per direction that has bytes. A flush comes from a due check, a direct call or the tally's
 * destruction, so the tests read the probe either during its life or after its scope closes.
 */
#include "transcription/cloud_stream/tally.hpp"

#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "test_server.hpp"
#include "transcription/cloud_stream/stream.hpp"

namespace bv::transcription::cloud_stream {
namespace {
namespace BV_UNITY_ID {

using egress::EgressCategory;
using egress::EgressDirection;
using egress::EgressEvent;
using egress::testing::LedgerProbe;

// Both tests that expect this reach 300 by adding: three sends of 100, or 200 + 100.
const EgressEvent kAudio300{"speech-to-text provider", "live speech to text: audio", 300, EgressCategory::Content,
                            EgressDirection::Outbound};
const EgressEvent kTranscript50{"speech-to-text provider", "live speech to text: transcript", 50,
                                EgressCategory::Content, EgressDirection::Inbound};

TEST(EgressTally, AWorkersStreamIsRecordedOnceAtTheDrop) {
  testing::FakeVendor server(R"({"connections":[{"actions":[{"expect":3},{"text":")" + std::string(50, 't') +
                             R"("}]}]})");
  LedgerProbe probe;
  ManualClock clock;
  CloudStreamOptions options = server.options();
  options.ledger = &probe.ledger;
  options.clock = &clock;
  {
    // Declared after the probe and clock, so it is destroyed while both still exist.
    EgressTally tally(options);
    auto stream = testing::open_test_stream(server, CloudVendor::Deepgram);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    const std::vector<std::uint8_t> audio(100, 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(send_binary(*stream, audio).has_value());
      tally.add_sent(audio.size());
    }
    auto text = testing::read_until_message(*stream);
    ASSERT_TRUE(text.has_value() && text->has_value());
    tally.add_received((*text)->size());
    // Four seconds is short of the five-second period, so the events expected below can come only
    // from the tally's destruction.
    clock.advance(std::chrono::seconds(4));
    tally.flush_if_due();
    EXPECT_TRUE(probe.events().empty());
  }
  EXPECT_EQ(probe.events(), (std::vector<EgressEvent>{kAudio300, kTranscript50}));
}

TEST(EgressTally, AnIdleWorkerRecordsNothing) {
  LedgerProbe probe;
  ManualClock clock;
  {
    EgressTally tally(probe.ledger, clock);
    // Well past the period, so the due check, the direct flush and the destructor each meet zero
    // counts, and none may write an event.
    clock.advance(std::chrono::seconds(12));
    tally.flush_if_due();
    tally.flush();
  }
  EXPECT_TRUE(probe.events().empty());
}

TEST(EgressTally, FlushesAtTheFirstPassAfterFiveWholeSecondsAndRestartsAtZero) {
  LedgerProbe probe;
  ManualClock clock;
  EgressTally tally(probe.ledger, clock);
  tally.add_sent(200);
  clock.advance(std::chrono::milliseconds(4999));
  tally.flush_if_due();
  EXPECT_TRUE(probe.events().empty());
  clock.advance(std::chrono::milliseconds(1));
  // Bytes added once the period is over but before the check still join that flush: 200 + 100 =
  // 300.
  tally.add_sent(100);
  tally.add_received(50);
  tally.flush_if_due();
  EXPECT_EQ(probe.events(), (std::vector<EgressEvent>{kAudio300, kTranscript50}));
  EXPECT_EQ(tally.sent(), 0u);
  EXPECT_EQ(tally.received(), 0u);

  // The next period counts from that flush; only what came since is recorded.
  tally.add_received(7);
  // Nothing was sent since the flush, so the next one adds a single inbound event, taking the
  // count from 2 to 3.
  clock.advance(std::chrono::milliseconds(4999));
  tally.flush_if_due();
  EXPECT_EQ(probe.events().size(), 2u);
  clock.advance(std::chrono::milliseconds(1));
  tally.flush_if_due();
  ASSERT_EQ(probe.events().size(), 3u);
  EXPECT_EQ(probe.events()[2].byte_count, 7u);
  EXPECT_EQ(probe.events()[2].direction, EgressDirection::Inbound);
  // An empty flush still restarts the period.
  clock.advance(std::chrono::seconds(5));
  // Restarts the period at 15 s, so the check at 19 s is only 4 s in. Counted from the flush at 10
  // s it would be 9 s, and the one byte would be recorded.
  tally.flush_if_due();
  tally.add_sent(1);
  clock.advance(std::chrono::seconds(4));
  tally.flush_if_due();
  EXPECT_EQ(probe.events().size(), 3u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_stream
