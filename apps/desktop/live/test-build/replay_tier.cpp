// Linked only into test programs: BV_TEST_SPEECH_REPLAY may hold the words a
// test speaks to the program. The on-device tier then replays them as the
// transcript of the speech it hears (growing interims while the sound is
// loud, the final after a quiet, or at the finish), so everything but the
// decoding stays the program's own. Unset or empty, the product's tier stays
// in place. BV_TEST_SPEECH_REPLAY_QUIET_MS may lengthen the quiet that
// settles the final (a test of what the finish gives).
#include <cstdlib>
#include <memory>
#include <string>

#include "end_to_end/replay_tier.hpp"
#include "live/test_tier.hpp"

namespace {

bool use_replay_tier() {
  const char* words = std::getenv("BV_TEST_SPEECH_REPLAY");
  if (!words || !*words) return false;
  std::int64_t quiet_us = bv::live::testing::ReplaySession::kQuietUs;
  if (const char* ms = std::getenv("BV_TEST_SPEECH_REPLAY_QUIET_MS"); ms && *ms) quiet_us = std::atoll(ms) * 1000;
  bv::live::replace_product_local_tier(
      [text = std::string(words), quiet_us](const std::filesystem::path&,
                                            std::shared_ptr<bv::transcription::DecodeQueueStats>) {
        return std::make_shared<bv::live::testing::ReplayProvider>(text, quiet_us);
      });
  return true;
}

[[maybe_unused]] const bool kReplayTier = use_replay_tier();

}  // namespace
