/*
 * Turns a credential and the key terms into a checked Deepgram address and opens the socket on it.
 * The address and the bearer credential must pass their checks before a connection is tried. Key
 * terms are part of the address, so a change to them takes a new connection.
 */
#include "transcription/deepgram/connection.hpp"

#include <utility>

#include "transcription/cloud_stream/checks.hpp"
#include "transcription/cloud_stream/profile.hpp"
#include "transcription/cloud_worker/wire.hpp"

namespace bv::transcription::deepgram {

using cloud_worker::percent_encode;

// The encoding here must match the 16-bit PCM frames the worker sends. Each term gets its own
// keyterm parameter: "new york" adds &keyterm=new%20york.
std::string listen_query(const std::vector<std::string>& key_terms) {
  std::string query = "encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true";
  for (const std::string& term : key_terms) {
    query += "&keyterm=";
    query += escape_query_value(term);
  }
  return query;
}

std::string escape_query_value(std::string_view text) { return percent_encode(text); }

TranscriptionResult<std::string> build_listen_url(const CloudCredential& credential,
                                                  const std::vector<std::string>& key_terms, std::string_view host) {
  // The host is checked first, then the path, then the credential; the first refusal is returned.
  auto checked = cloud_stream::check_stream_url(credential.socket_url, host);
  if (!checked) return std::unexpected(checked.error());
  const cloud_worker::AddressParts parts = cloud_worker::split_address(credential.socket_url);
  if (parts.path != kListenPath) {
    return std::unexpected(
        TranscriptionError::connection("refused the speech-to-text address: not Deepgram's /v1/listen"));
  }
  if (auto bearer = cloud_stream::check_bearer_credential(credential.authorization.value_or("")); !bearer) {
    return std::unexpected(bearer.error());
  }
  std::string url(parts.base);
  url += '?';
  // A query already in the address is kept in front: ...?a=1 becomes ...?a=1&encoding=linear16 and
  // so on. An empty query is skipped, which avoids a stray & after the question mark.
  if (parts.query && !parts.query->empty()) {
    url += *parts.query;
    url += '&';
  }
  url += listen_query(key_terms);
  return url;
}

TranscriptionResult<cloud_stream::CloudStream> open_listen_socket(std::string_view host, std::string_view url,
                                                                  std::string_view authorization,
                                                                  const cloud_stream::CloudStreamOptions& options) {
  cloud_stream::CloudSpeechHosts hosts = cloud_stream::cloud_speech_hosts();
  // The profile is built for the same host the socket is opened on.
  hosts.deepgram = std::string(host);
  return cloud_stream::open_stream(cloud_stream::stream_profile(cloud_stream::CloudVendor::Deepgram, hosts), host, url,
                                   cloud_stream::ExtraHeader{"Authorization", std::string(authorization)}, options);
}

cloud_worker::ConnectOutcome deepgram_connect(cloud_worker::WorkerContext& context, const std::string& host) {
  return cloud_worker::connect_with_retry(
      context, [&host](const CloudCredential& credential, const cloud_worker::WorkerContext& worker)
                   -> TranscriptionResult<cloud_stream::CloudStream> {
        // Built inside the attempt, so a retry picks up key terms that arrived during the pause.
        auto url = build_listen_url(credential, worker.key_terms, host);
        if (!url) return std::unexpected(url.error());
        return open_listen_socket(host, *url, *credential.authorization, worker.stream_options);
      });
}

}  // namespace bv::transcription::deepgram
