#pragma once
// ElevenLabs' realtime address: one of five hosts, the realtime path, the
// token the address must carry, the query this program adds, and the connect.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/error.hpp"

namespace bv::transcription::elevenlabs {

inline constexpr std::string_view kRealtimePath = "/v1/speech-to-text/realtime";
using ElevenLabsHosts = std::array<std::string, 5>;

// "&keyterms=" and each percent-encoded text, in order; empty for no terms.
std::string keyterms_query(const std::vector<std::string>& key_terms);

struct RealtimeAddress {
  std::string host;  // the matched host as the setting writes it
  std::string url;
  bool operator==(const RealtimeAddress&) const = default;
};

// The address checked against the hosts in order, the exact realtime path
// and a non-empty "token=" parameter; the URL is written with the matched
// setting's host (no port), the address's query unchanged, then the audio
// format, the commit strategy and the key terms.
TranscriptionResult<RealtimeAddress> build_realtime_url(std::string_view socket_url,
                                                        const std::vector<std::string>& key_terms,
                                                        const ElevenLabsHosts& hosts);

// The stream to `host`; the token in the URL is the only authorization.
TranscriptionResult<cloud_stream::CloudStream> open_realtime_socket(const RealtimeAddress& address,
                                                                    const ElevenLabsHosts& hosts,
                                                                    const cloud_stream::CloudStreamOptions& options);

// Up to three attempts with a fresh address each (see connect_with_retry).
cloud_worker::ConnectOutcome elevenlabs_connect(cloud_worker::WorkerContext& context, const ElevenLabsHosts& hosts);

}  // namespace bv::transcription::elevenlabs
