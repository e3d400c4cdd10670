#pragma once
// Deepgram's live transcription address: the checks of the address the
// front end handed over, the query this program adds, and the connect.
#include <string>
#include <string_view>
#include <vector>

#include "transcription/cloud_stream/stream.hpp"
#include "transcription/cloud_worker/worker_session.hpp"
#include "transcription/credential.hpp"
#include "transcription/error.hpp"

namespace bv::transcription::deepgram {

inline constexpr std::string_view kListenPath = "/v1/listen";

// The audio format and result options, then "&keyterm=" and each escaped
// text in order.
std::string listen_query(const std::vector<std::string>& key_terms);

// A key term as a query value: percent-encoded like every other cloud tier's.
std::string escape_query_value(std::string_view text);

// The address checked against `host` with the exact path "/v1/listen", the
// bearer authorization checked, then the address's own query (when any)
// followed by listen_query.
TranscriptionResult<std::string> build_listen_url(const CloudCredential& credential,
                                                  const std::vector<std::string>& key_terms, std::string_view host);

// The stream to `host` with the authorization as its one extra header.
TranscriptionResult<cloud_stream::CloudStream> open_listen_socket(std::string_view host, std::string_view url,
                                                                  std::string_view authorization,
                                                                  const cloud_stream::CloudStreamOptions& options);

// Up to three attempts with a fresh credential each (see connect_with_retry).
cloud_worker::ConnectOutcome deepgram_connect(cloud_worker::WorkerContext& context, const std::string& host);

}  // namespace bv::transcription::deepgram
