/*
 * Decides whether an address and a credential may be used for a speech connection. An address must
 * be wss, name the expected host, use port 443 or none, and hold no user information, fragment,
 * white space or control character. A credential must be a well-formed Bearer value. Both checks
 * answer a refusal with a connection error that tells the broken rule without quoting the input.
 * An accepted address comes back as an unaltered copy.
 */
#include "transcription/cloud_stream/checks.hpp"

#include "cloud_stream/utf8.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::transcription::cloud_stream {

namespace {

TranscriptionError refused(std::string_view reason) {
  return TranscriptionError::connection("refused the speech-to-text address: " + std::string(reason));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the whole names, so a longer name that merely begins or ends with the expected one
// differs. Only ASCII letters fold, whatever the locale.
bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// White space or a control character anywhere; ill-formed UTF-8 counts too.
bool has_space_or_control(std::string_view s) {
  // Must come first: the loop below steps by decoded length and so counts on well-formed text.
  if (utf8_error_offset(s)) return true;
  for (std::size_t i = 0; i < s.size();) {
    const core_algo::Utf8Char c = core_algo::decode_utf8(s, i);
    if (is_control(c.cp) || core_algo::is_white_space(c.cp)) return true;
    i += c.len;
  }
  return false;
}

}  // namespace

TranscriptionResult<std::string> check_stream_url(std::string_view url, std::string_view expected_host) {
  constexpr std::string_view kScheme = "wss://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return std::unexpected(refused("not wss"));
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(refused("it carries user information"));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // "h:" gives an empty port, which is refused below; only an address without a colon counts as
  // having no port.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!same_host(host, expected_host)) return std::unexpected(refused("not the provider's host"));
  if (port && *port != "443") return std::unexpected(refused("not port 443"));
  if (tail.find('#') != std::string_view::npos || has_space_or_control(url)) {
    return std::unexpected(refused("it is malformed"));
  }
  return std::string(url);
}

TranscriptionResult<void> check_bearer_credential(std::string_view credential) {
  constexpr std::string_view kPrefix = "Bearer ";
  bool ok = credential.substr(0, kPrefix.size()) == kPrefix && !utf8_error_offset(credential);
  // Spaces may appear in the value, but a CR or LF would end the header line it is sent on.
  for (std::size_t i = 0; ok && i < credential.size();) {
    const core_algo::Utf8Char c = core_algo::decode_utf8(credential, i);
    ok = !is_control(c.cp);
    i += c.len;
  }
  if (!ok) return std::unexpected(TranscriptionError::connection("refused the speech-to-text credential: it is malformed"));
  return {};
}

}  // namespace bv::transcription::cloud_stream
