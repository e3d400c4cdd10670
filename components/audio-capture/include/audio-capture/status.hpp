#pragma once
// Capture sources, the one-byte status of a source, the classification of
// open error texts and the stream callbacks.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio-device/error.hpp"

namespace bv::audio_capture {

class RingBuffer;
class JitterStats;

enum class CaptureSource : std::uint8_t { Mic = 0, Loopback = 1 };

std::string_view source_name(CaptureSource source);  // "Mic", "Loopback"

using CaptureStatus = std::uint8_t;
inline constexpr CaptureStatus kStatusNone = 0;
inline constexpr CaptureStatus kStatusNoDevice = 1;
inline constexpr CaptureStatus kStatusBusy = 2;
inline constexpr CaptureStatus kStatusOpenFailed = 3;
inline constexpr CaptureStatus kStatusDisconnected = 4;
inline constexpr CaptureStatus kStatusStreamError = 5;
// No sound server answers: for a source whose device was the server's, or a
// system-audio source, which only a sound server can give.
inline constexpr CaptureStatus kStatusNoSoundServer = 6;

// "none", "no_device", "busy", "open_failed", "disconnected", "stream_error",
// "no_sound_server".
std::string_view status_text(CaptureStatus status);

// Values of the stream_error cell.
inline constexpr std::uint8_t kStreamOk = 0;
inline constexpr std::uint8_t kStreamDeviceGone = 1;
inline constexpr std::uint8_t kStreamFailed = 2;
// The server did not move the stream back to the device it left, which is
// there: the stream is opened on it again at once, neither counted nor
// backed off.
inline constexpr std::uint8_t kStreamNotMovedBack = 3;

// Reduces an open error text to a status from 1 to 4, or 6. Pure.
CaptureStatus classify_capture_error(std::string_view text);

// The current status from the three cells that tell it.
CaptureStatus status_rule(bool stream_open, std::uint8_t stream_error, const std::optional<std::string>& last_error);

// Error callback of a stream: prints "[Source] stream error: text" on
// standard error (except an overrun before any data) and marks the stream
// broken unless it was an overrun. Never takes a lock of the handle.
void capture_error_callback(CaptureSource source, const std::atomic<bool>& data_seen,
                            std::atomic<std::uint8_t>& stream_error, audio_device::DeviceError error);

// Data callback of a stream: timing, data_seen, then the ring. Real-time safe.
void capture_data_callback(JitterStats& timing, std::atomic<bool>& data_seen, RingBuffer& ring,
                           std::span<const float> block);

}  // namespace bv::audio_capture
