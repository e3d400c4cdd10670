/*
 * Describes how each vendor's stream differs and applies that to addresses and closing texts.
 * stream_profile fills the record from the current hosts, check_profile_address tests an address
 * against its hosts before connecting, and close_text words a server's close in the profile's
 * form.
 */
#include "transcription/cloud_stream/profile.hpp"

#include "core-algo/text/unicode.hpp"
#include "transcription/cloud_stream/checks.hpp"

namespace bv::transcription::cloud_stream {

StreamProfile stream_profile(CloudVendor vendor, const CloudSpeechHosts& hosts) {
  StreamProfile p;
  p.vendor = vendor;
  switch (vendor) {
    case CloudVendor::Deepgram:
      p.hosts = {hosts.deepgram};
      p.credential_header = "Authorization";
      p.checks_bearer_credential = true;
      p.close_form = CloseTextForm::Plain;
      break;
    case CloudVendor::ElevenLabs:
      // No credential header is set here, so connect_stream does not send the credential it is
      // given.
      p.hosts.assign(hosts.elevenlabs.begin(), hosts.elevenlabs.end());
      p.close_form = CloseTextForm::WithReason;
      break;
    case CloudVendor::OpenAI:
      p.hosts = {hosts.openai};
      p.credential_header = "Authorization";
      p.checks_bearer_credential = true;
      p.close_form = CloseTextForm::WithCode;
      break;
    case CloudVendor::Sarvam:
      p.hosts = {hosts.sarvam};
      p.credential_header = "Authorization";
      p.checks_bearer_credential = true;
      p.close_form = CloseTextForm::WithCode;
      break;
    case CloudVendor::Gemini:
      p.hosts = {hosts.gemini};
      p.close_form = CloseTextForm::CodeAndReason;
      // Changes only the error prefix for an address that gives no request target: "WS handshake:
      // " instead of "invalid URL: ".
      p.parses_url = false;
      break;
  }
  return p;
}

// Code 1008 with reason "quota" ends in " (1008)" for WithCode and " (1008: quota)" for
// CodeAndReason. Without a code, WithCode says "(no code)" and the other forms give the bare
// sentence.
std::string close_text(CloseTextForm form, std::optional<std::uint16_t> code, std::string_view reason) {
  std::string text = "server closed the connection";
  switch (form) {
    case CloseTextForm::Plain:
      break;
    case CloseTextForm::WithReason:
      if (code) text += ": " + std::string(reason);
      break;
    case CloseTextForm::WithCode:
      text += " (" + (code ? std::to_string(*code) : std::string("no code")) + ")";
      break;
    case CloseTextForm::CodeAndReason:
      if (code) {
        text += " (" + std::to_string(*code) + ": " +
                std::string(reason.substr(0, core_algo::utf8_prefix_bytes(reason, 120))) + ")";
      }
      break;
  }
  return text;
}

TranscriptionResult<CheckedAddress> check_profile_address(const StreamProfile& profile, std::string_view url) {
  // With one host the exact reason for a refusal is passed on. With several, each host fails for
  // its own reason, so a single general text stands for all.
  if (profile.hosts.size() == 1) {
    auto checked = check_stream_url(url, profile.hosts.front());
    if (!checked) return std::unexpected(checked.error());
    return CheckedAddress{profile.hosts.front(), std::move(*checked)};
  }
  for (const std::string& host : profile.hosts) {
    // The matching host is returned with the address, because the connection and the certificate
    // check use it.
    if (auto checked = check_stream_url(url, host)) return CheckedAddress{host, std::move(*checked)};
  }
  return std::unexpected(TranscriptionError::connection(
      "refused the speech-to-text address: not an ElevenLabs host over wss on 443"));
}

}  // namespace bv::transcription::cloud_stream
