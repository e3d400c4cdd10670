// Linked only into test programs: BV_TEST_LAUNCH_DELAY_MS may set how long
// after start the launch catch-up of kept folders waits, so a test can start
// a session before it on a machine of any speed. Anything but a whole number
// of milliseconds leaves the built-in delay.
#include <chrono>
#include <cstdlib>
#include <string>

#include "retrieval/folder_grants.hpp"

namespace {

bool use_test_launch_delay() {
  const char* text = std::getenv("BV_TEST_LAUNCH_DELAY_MS");
  if (!text || !*text) return false;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms < 0) return false;
  bv::retrieval::set_launch_catch_up_delay(std::chrono::milliseconds(ms));
  return true;
}

[[maybe_unused]] const bool kTestLaunchDelay = use_test_launch_delay();

}  // namespace
