#include "audio-capture/status.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "audio-capture/jitter.hpp"
#include "audio-capture/ring_buffer.hpp"

namespace bv::audio_capture {

std::string_view source_name(CaptureSource source) { return source == CaptureSource::Mic ? "Mic" : "Loopback"; }

std::string_view status_text(CaptureStatus status) {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "none", "no_device", "busy", "open_failed", "disconnected", "stream_error", "no_sound_server"};
  return status < kTexts.size() ? kTexts[status] : "open_failed";
}

namespace {

struct Rule {
  std::string_view needle;
  CaptureStatus status;
};

// Earlier rows win: "no device available" must not read as "not available".
constexpr std::array<Rule, 11> kRules = {{
    {"no device available", kStatusNoDevice},
    {"no sound server", kStatusNoSoundServer},
    {"in use", kStatusBusy},
    {"busy", kStatusBusy},
    {"0x8889000a", kStatusBusy},
    {"exclusive", kStatusBusy},
    {"!hog", kStatusBusy},
    {"560492391", kStatusBusy},
    {"no longer available", kStatusDisconnected},
    {"not available", kStatusDisconnected},
    {"device not found", kStatusDisconnected},
}};

}  // namespace

CaptureStatus classify_capture_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& rule : kRules) {
    if (lower.find(rule.needle) != std::string::npos) return rule.status;
  }
  return kStatusOpenFailed;
}

CaptureStatus status_rule(bool stream_open, std::uint8_t stream_error, const std::optional<std::string>& last_error) {
  if (stream_open) {
    if (stream_error == kStreamDeviceGone) return kStatusDisconnected;
    if (stream_error == kStreamFailed) return kStatusStreamError;
    return kStatusNone;
  }
  if (last_error) return classify_capture_error(*last_error);
  return kStatusNone;
}

void capture_error_callback(CaptureSource source, const std::atomic<bool>& data_seen,
                            std::atomic<std::uint8_t>& stream_error, audio_device::DeviceError error) {
  const bool overrun = error.kind == audio_device::ErrorKind::BufferUnderrun;
  if (overrun && !data_seen.load()) return;
  // One write under stdio's stream lock, so the two sources never interleave.
  const std::string line = "[" + std::string(source_name(source)) + "] stream error: " + error.text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (overrun) return;
  switch (error.kind) {
    case audio_device::ErrorKind::DeviceNotAvailable:
      stream_error.store(kStreamDeviceGone);
      break;
    case audio_device::ErrorKind::DeviceChanged:
      stream_error.store(kStreamNotMovedBack);
      break;
    default:
      stream_error.store(kStreamFailed);
  }
}

void capture_data_callback(JitterStats& timing, std::atomic<bool>& data_seen, RingBuffer& ring,
                           std::span<const float> block) {
  timing.record();
  data_seen.store(true);
  ring.write(block);
}

}  // namespace bv::audio_capture
