#pragma once
// The private PulseAudio daemon of the capture tests, shared with the other
// areas' tests through test-support.
#include "test-support/sound_servers.hpp"

namespace bv::audio_capture::testing {
using bv::testing::can_connect;
using bv::testing::make_temp_dir;
using bv::testing::PulseDaemon;
}  // namespace bv::audio_capture::testing
