#pragma once
// Errors of the audio device layer: a kind and an optional message. The text
// shown, stored and classified is the message, else the kind's fixed sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv::audio_device {

enum class ErrorKind : std::uint8_t {
  DeviceBusy,
  DeviceChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  BufferUnderrun,
  BackendError,
  Other,
};

// The fixed English sentence of a kind.
std::string_view kind_sentence(ErrorKind kind);

struct DeviceError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<std::string> message;

  std::string text() const { return message ? *message : std::string(kind_sentence(kind)); }
};

inline DeviceError device_error(ErrorKind kind) { return DeviceError{kind, std::nullopt}; }
inline DeviceError device_error(ErrorKind kind, std::string message) {
  return DeviceError{kind, std::move(message)};
}

// Kind of an ALSA failure from its (positive) system error number, with the
// message for numbers that map to no kind of their own.
DeviceError alsa_error(std::string_view function, int errnum, std::string_view description);

// Kind and English text of an error code answered by the PulseAudio server.
DeviceError pulse_error(int code);

}  // namespace bv::audio_device
