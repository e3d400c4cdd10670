#include "audio-device/error.hpp"

#include <fmt/format.h>

#include <array>

namespace bv::audio_device {

std::string_view kind_sentence(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case ErrorKind::DeviceChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case ErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case ErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case ErrorKind::InvalidInput:
      return "Invalid input or argument.";
    case ErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case ErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case ErrorKind::ResourceExhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case ErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case ErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case ErrorKind::UnsupportedOperation:
      return "The requested operation is not supported.";
    case ErrorKind::BufferUnderrun:
      return "A buffer underrun or overrun occurred.";
    case ErrorKind::BackendError:
      return "The audio backend returned an unclassified error.";
    case ErrorKind::Other:
      break;
  }
  return "An error occurred.";
}

DeviceError alsa_error(std::string_view function, int errnum, std::string_view description) {
  switch (errnum) {
    case 1:
    case 13:
      return device_error(ErrorKind::PermissionDenied);
    case 2:
    case 19:
    case 524:
      return device_error(ErrorKind::DeviceNotAvailable);
    case 11:
    case 16:
      return device_error(ErrorKind::DeviceBusy);
    case 22:
      return device_error(ErrorKind::UnsupportedConfig);
    case 32:
      return device_error(ErrorKind::BufferUnderrun);
    case 38:
      return device_error(ErrorKind::UnsupportedOperation);
    default:
      return device_error(ErrorKind::BackendError,
                          fmt::format("ALSA function '{}' failed with error '{} ({})'", function, description, errnum));
  }
}

namespace {

// The server's error codes in their English wording, so the texts do not
// depend on the user's locale.
constexpr std::array<std::string_view, 27> kPulseTexts = {
    "OK",
    "Access failure",
    "Unknown command",
    "Invalid argument",
    "Entity exists",
    "No such entity",
    "Connection refused",
    "Protocol error",
    "Timeout",
    "No authentication key",
    "Internal error",
    "Connection terminated",
    "Entity killed",
    "Invalid server",
    "Module initialization failed",
    "Bad state",
    "No data",
    "Incompatible protocol version",
    "Data too large",
    "Operation not supported",
    "The error code was unknown to the client",
    "Extension does not exist",
    "Obsolete functionality",
    "Missing implementation",
    "The caller forked without calling execve() and tried to reuse the context",
    "An IO error happened",
    "Device or resource busy",
};

ErrorKind pulse_kind(int code) {
  switch (code) {
    case 1:
    case 9:
      return ErrorKind::PermissionDenied;
    case 2:
    case 3:
    case 4:
    case 18:
    case 24:
      return ErrorKind::InvalidInput;
    case 5:
      return ErrorKind::DeviceNotAvailable;
    case 6:
    case 13:
    case 14:
      return ErrorKind::HostUnavailable;
    case 7:
    case 11:
    case 12:
    case 15:
    case 25:
      return ErrorKind::StreamInvalidated;
    case 8:
    case 26:
      return ErrorKind::DeviceBusy;
    case 17:
    case 19:
    case 21:
    case 22:
    case 23:
      return ErrorKind::UnsupportedOperation;
    default:
      return ErrorKind::BackendError;
  }
}

}  // namespace

DeviceError pulse_error(int code) {
  if (code <= 0 || code >= static_cast<int>(kPulseTexts.size())) {
    return device_error(ErrorKind::BackendError, fmt::format("Unknown error code {}", code));
  }
  return device_error(pulse_kind(code), std::string(kPulseTexts[static_cast<std::size_t>(code)]));
}

}  // namespace bv::audio_device
