#pragma once
// The checks every cloud speech connection passes before any network use:
// the streaming address the front end handed over, and the bearer credential
// of the providers that send one. Pure functions; any thread may call them.
#include <string>
#include <string_view>

#include "transcription/error.hpp"

namespace bv::transcription::cloud_stream {

// The URL unchanged when it is "wss://" on `expected_host` (ASCII letter case
// aside) with no port or port 443, no user information, no "#" in its path or
// query and no white space or control character anywhere; otherwise a
// Connection error "refused the speech-to-text address: {reason}".
TranscriptionResult<std::string> check_stream_url(std::string_view url, std::string_view expected_host);

// Exactly "Bearer " first and no control character anywhere; otherwise a
// Connection error "refused the speech-to-text credential: it is malformed".
TranscriptionResult<void> check_bearer_credential(std::string_view credential);

}  // namespace bv::transcription::cloud_stream
