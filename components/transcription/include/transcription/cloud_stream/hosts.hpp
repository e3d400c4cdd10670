#pragma once
// The hosts of the cloud speech services. They are settings with built-in
// defaults; providers ask for them here and never spell a host themselves.
#include <array>
#include <string>

namespace bv::transcription::cloud_stream {

struct CloudSpeechHosts {
  std::string deepgram;  // Deepgram's streaming host
  // ElevenLabs' main host, its United States host, then its data-residency
  // hosts for the European Union, India and Singapore: the address check's order.
  std::array<std::string, 5> elevenlabs;
  std::string openai;  // OpenAI's realtime host
  std::string sarvam;  // the maker's relay for Sarvam
  std::string gemini;  // Gemini's live host

  bool operator==(const CloudSpeechHosts&) const = default;
};

// The vendors' public hosts, and the relay of the current egress settings.
CloudSpeechHosts default_cloud_speech_hosts();

// The process's current settings (the defaults until replaced).
CloudSpeechHosts cloud_speech_hosts();
void set_cloud_speech_hosts(CloudSpeechHosts hosts);

}  // namespace bv::transcription::cloud_stream
