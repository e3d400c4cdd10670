/*
 * Builds and opens the ElevenLabs realtime connection from an address that already carries its
 * token. The address is checked against the configured hosts and path, then put together again
 * with the audio settings and key terms added. The same hosts serve for the check and for the
 * opening, so both work from the same profile.
 */
#include "transcription/elevenlabs/connection.hpp"

#include <utility>

#include "transcription/cloud_stream/profile.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::elevenlabs {

namespace {

cloud_stream::StreamProfile profile_of(const ElevenLabsHosts& hosts) {
  cloud_stream::CloudSpeechHosts all = cloud_stream::cloud_speech_hosts();
  all.elevenlabs = hosts;
  return cloud_stream::stream_profile(cloud_stream::CloudVendor::ElevenLabs, all);
}

// Looks at whole parameters between ampersands, so a=1&token=x is accepted while mytoken=x is not.
bool carries_token(std::string_view query) {
  constexpr std::string_view kToken = "token=";
  for (std::size_t at = 0;;) {
    const std::size_t amp = query.find('&', at);
    const std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    // The size must be greater than the prefix, so an empty token= does not count.
    if (piece.size() > kToken.size() && piece.substr(0, kToken.size()) == kToken) return true;
    if (amp == std::string_view::npos) return false;
    at = amp + 1;
  }
}

}  // namespace

// Each term starts with an ampersand because the result is appended to a query that already has
// parameters. No terms give an empty string.
std::string keyterms_query(const std::vector<std::string>& key_terms) {
  std::string query;
  for (const std::string& term : key_terms) {
    query += "&keyterms=";
    query += cloud_worker::percent_encode(term);
  }
  return query;
}

TranscriptionResult<RealtimeAddress> build_realtime_url(std::string_view socket_url,
                                                        const std::vector<std::string>& key_terms,
                                                        const ElevenLabsHosts& hosts) {
  auto checked = cloud_stream::check_profile_address(profile_of(hosts), socket_url);
  if (!checked) return std::unexpected(checked.error());
  const cloud_worker::AddressParts parts = cloud_worker::split_address(socket_url);
  if (parts.path != kRealtimePath) {
    return std::unexpected(
        TranscriptionError::connection("refused the speech-to-text address: not ElevenLabs' realtime path"));
  }
  const std::string_view query = parts.query.value_or(std::string_view{});
  // Checked before connecting, since no authorization header is sent that could stand in for a
  // missing token.
  if (!carries_token(query)) {
    return std::unexpected(TranscriptionError::connection("refused the speech-to-text address: it carries no token"));
  }
  RealtimeAddress out;
  out.host = std::move(checked->host);
  // Built from the checked host and the fixed path; just the query is taken over from the given
  // address. With token=x and the term "a b" it ends in
  // ?token=x&audio_format=pcm_16000&commit_strategy=vad&keyterms=a%20b.
  out.url = "wss://" + out.host + std::string(kRealtimePath) + "?" + std::string(query) +
            "&audio_format=pcm_16000&commit_strategy=vad" + keyterms_query(key_terms);
  return out;
}

TranscriptionResult<cloud_stream::CloudStream> open_realtime_socket(const RealtimeAddress& address,
                                                                    const ElevenLabsHosts& hosts,
                                                                    const cloud_stream::CloudStreamOptions& options) {
  // The nullopt stands where Deepgram passes its authorization header.
  return cloud_stream::open_stream(profile_of(hosts), address.host, address.url, std::nullopt, options);
}

cloud_worker::ConnectOutcome elevenlabs_connect(cloud_worker::WorkerContext& context, const ElevenLabsHosts& hosts) {
  return cloud_worker::connect_with_retry(
      context, [&hosts](const CloudCredential& credential, const cloud_worker::WorkerContext& worker)
                   -> TranscriptionResult<cloud_stream::CloudStream> {
        // The address alone: the token in its query is the authorization.
        auto address = build_realtime_url(credential.socket_url, worker.key_terms, hosts);
        // A refused address counts as a failed attempt, so the retry asks for a fresh credential
        // and checks its address anew.
        if (!address) return std::unexpected(address.error());
        return open_realtime_socket(*address, hosts, worker.stream_options);
      });
}

}  // namespace bv::transcription::elevenlabs
