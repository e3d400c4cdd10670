#pragma once
// Socket helpers shared by the TCP connection and the stream.
#include <chrono>
#include <optional>
#include <string>

namespace bv::transcription::cloud_stream {

// The system's text for an errno value.
std::string os_error_text(int err);
// SO_RCVTIMEO or SO_SNDTIMEO; the system's error text on failure.
std::optional<std::string> set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout);

}  // namespace bv::transcription::cloud_stream
