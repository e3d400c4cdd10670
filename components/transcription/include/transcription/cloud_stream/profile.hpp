#pragma once
// What differs between the cloud speech services on the shared connection:
// the host or hosts an address must name, the one extra request header, the
// credential check, and the wording of the error when the service closes.
#include <optional>
#include <string>
#include <vector>

#include "transcription/cloud_stream/hosts.hpp"
#include "transcription/error.hpp"

namespace bv::transcription::cloud_stream {

enum class CloudVendor { Deepgram, ElevenLabs, OpenAI, Sarvam, Gemini };

enum class CloseTextForm {
  Plain,         // "server closed the connection"
  WithReason,    // ... + ": {reason}" when a close frame came
  WithCode,      // "server closed the connection ({code} | no code)"
  CodeAndReason  // "server closed the connection ({code}: {reason, first 120 characters})" when a frame came
};

struct StreamProfile {
  CloudVendor vendor = CloudVendor::Deepgram;
  // The address check's hosts, in order; the one matched is the TCP and TLS host.
  std::vector<std::string> hosts;
  // The one extra request header's name, whose value is the credential text
  // unchanged; none when the access data travels in the address itself.
  std::optional<std::string> credential_header;
  bool checks_bearer_credential = false;
  CloseTextForm close_form = CloseTextForm::Plain;
  // False where the address goes to the handshake as it is, so that a request
  // target it cannot make fails as a handshake error.
  bool parses_url = true;
};

StreamProfile stream_profile(CloudVendor vendor, const CloudSpeechHosts& hosts);

// The text of the Connection error a close message gives; code and reason
// only when the close message carried a frame.
std::string close_text(CloseTextForm form, std::optional<std::uint16_t> code, std::string_view reason);

struct CheckedAddress {
  std::string host;  // as the setting writes it
  std::string url;   // the address unchanged
};

// The address checked against the profile's hosts in turn. With one host its
// refusal is returned unchanged; with several, a refusal for all of them is
// "refused the speech-to-text address: not an ElevenLabs host over wss on 443".
TranscriptionResult<CheckedAddress> check_profile_address(const StreamProfile& profile, std::string_view url);

}  // namespace bv::transcription::cloud_stream
