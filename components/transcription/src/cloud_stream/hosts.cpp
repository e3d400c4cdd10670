/*
 * Gives the host names of the speech services: the stored set once one has been set, otherwise
 * defaults built afresh on each call. Readers get a copy made under the mutex, so a later
 * replacement does not change names already handed out.
 */
#include "transcription/cloud_stream/hosts.hpp"

#include <mutex>
#include <optional>

#include "egress/hosts.hpp"

namespace bv::transcription::cloud_stream {

CloudSpeechHosts default_cloud_speech_hosts() {
  return CloudSpeechHosts{
      .deepgram = "api.deepgram.com",
      .elevenlabs = {"api.elevenlabs.io", "api.us.elevenlabs.io", "api.eu.residency.elevenlabs.io",
                     "api.in.residency.elevenlabs.io", "api.sg.residency.elevenlabs.io"},
      .openai = "api.openai.com",
      .sarvam = egress::egress_hosts().relay,
      .gemini = "generativelanguage.googleapis.com",
  };
}

namespace {
struct HostSettings {
  std::mutex mutex;
  // Unset until replaced, so that the relay follows the egress settings.
  std::optional<CloudSpeechHosts> hosts;
};
// Built on first use, which the language makes thread-safe.
HostSettings& settings() {
  static HostSettings s;
  return s;
}
}  // namespace

CloudSpeechHosts cloud_speech_hosts() {
  {
    // The lock ends with this block, so the egress lookup behind the defaults runs without it.
    std::lock_guard l(settings().mutex);
    if (settings().hosts) return *settings().hosts;
  }
  return default_cloud_speech_hosts();
}

void set_cloud_speech_hosts(CloudSpeechHosts hosts) {
  std::lock_guard l(settings().mutex);
  settings().hosts = std::move(hosts);
}

}  // namespace bv::transcription::cloud_stream
