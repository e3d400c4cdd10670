#pragma once
// The cloud tiers of a live session on the application side: the vendor
// table, one cloud line per requested vendor, the metering wrapper that adds a
// tier's billed seconds to its line, the credential hand-off through the front
// end (the program keeps no speech-service credential of its own: it asks for
// one before each connection and waits a bounded time), and the usage
// reporter.
//
// No credential text is ever written to a diagnostic line or an error text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "live/emitter.hpp"
#include "transcription/counters.hpp"
#include "transcription/credential.hpp"
#include "transcription/session.hpp"

namespace bv::live {

using transcription::CloudCredential;
using transcription::CredentialSource;

// The billed cloud seconds of one cloud line, summed over every tier session
// made from it; shared by the line, its metered sessions and the usage
// reporter. A plain mutex: nothing that can throw runs while it is held.
class LineSeconds {
 public:
  void add(double seconds) {
    std::lock_guard lock(mutex_);
    seconds_ += seconds;
  }
  double seconds() const {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

 private:
  mutable std::mutex mutex_;
  double seconds_ = 0.0;
};
using SharedLineSeconds = std::shared_ptr<LineSeconds>;

inline constexpr std::string_view kNoCredentialInTime = "no speech-to-text credential arrived in time";
inline constexpr std::string_view kNoCredentialAvailable = "no speech-to-text credential is available";
inline constexpr std::string_view kCredentialForAnotherVendor =
    "refused a speech-to-text credential meant for another vendor";
inline constexpr std::string_view kCredentialWithoutSecret = "the speech-to-text credential carries no secret";
inline constexpr std::string_view kCredentialWithoutTicket = "the speech-to-text credential carries no ticket";

// One per cloud line, shared by the line, its provider's credential source and
// the bridge's list of slots. The front end's answers go in with provide; a
// connecting tier takes one with wait.
//
// Locks: the slot's one mutex, never held while the request runs.
class CloudCredentialSlot {
 public:
  using Request = std::function<void()>;
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr std::size_t kKeptCredentials = 2;
  static constexpr std::uint32_t kKeptRefusals = 2;

  // The clock bounds each wait; tests hand in a manual one (waits then look at
  // it every few milliseconds).
  explicit CloudCredentialSlot(Request request, const Clock& clock = system_clock());

  // Blocks the calling (connecting) thread: the newest stored credential at
  // once; otherwise one request to the front end, then the first answer, or
  // kNoCredentialInTime once the timeout has passed after the request.
  Result<CloudCredential> wait();

  // A credential joins the list (the newest two are kept) and clears the
  // refusals; none counts one refusal, at most two. Wakes every waiter.
  void provide(std::optional<CloudCredential> credential);

  // For tests and the statistics of a slot: the counts under the lock.
  std::size_t stored() const;
  std::uint32_t refusals() const;
  std::uint32_t waiters() const;

 private:
  Request request_;
  const Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CloudCredential> credentials_;  // oldest first
  std::uint32_t unavailable_ = 0;
  std::uint32_t waiters_ = 0;
};

using SharedSlot = std::shared_ptr<CloudCredentialSlot>;

// The four credential operations: each waits on the slot, then checks the
// credential's form for its vendor; wait's errors pass through unchanged.
Result<CloudCredential> cloud_credential_for_vendor(CloudCredentialSlot& slot);  // Gemini: address only
Result<CloudCredential> cloud_credential_url(CloudCredentialSlot& slot);         // ElevenLabs: address only
Result<CloudCredential> cloud_credential_secret(CloudCredentialSlot& slot);      // OpenAI, Deepgram
Result<CloudCredential> cloud_credential_ticket(CloudCredentialSlot& slot);      // Sarvam

using CredentialOperation = Result<CloudCredential> (*)(CloudCredentialSlot&);

// The operation bound to a slot, as the providers hold it.
CredentialSource credential_source(CredentialOperation operation, SharedSlot slot);

// The slot's request: emits "transcript-cloud-token-request-event" with the
// vendor name; a failed emit is ignored (the wait then runs into its timeout).
CloudCredentialSlot::Request emit_cloud_token_request(EmitterPtr emitter, std::string vendor);

// One usage report.
struct CloudUsage {
  std::string report_id;
  std::string provider;
  double seconds = 0;
};
using UsageReport = std::function<void(const CloudUsage&)>;

// The usage callback: emits "transcript-cloud-usage-event"; a failed emit is
// written as "[TB-10] {}" when diagnostics are on.
UsageReport emit_cloud_usage(EmitterPtr emitter);

// ---- the vendor table ------------------------------------------------------------

using VendorBuilder = std::function<transcription::ProviderPtr(SharedSlot slot)>;

struct VendorRow {
  std::string_view name;
  CredentialOperation credential;
  // Makes the vendor's provider around the slot's credential source; empty
  // while this build has no provider for the vendor.
  VendorBuilder builder;
};

// The five rows in their fixed order: gemini, openai, sarvam, deepgram, elevenlabs.
const std::vector<VendorRow>& vendor_table();

// The position of the row named exactly `name` (case-sensitive); none for any
// other name.
std::optional<std::size_t> vendor_index(std::string_view name,
                                        const std::vector<VendorRow>& table = vendor_table());

// The builder of the row named exactly `name`; none for any other name and
// for a row whose provider this build does not have. Tests hand in a table.
std::optional<VendorBuilder> vendor_builder(std::string_view name,
                                            const std::vector<VendorRow>& table = vendor_table());

// ---- cloud lines and metering ------------------------------------------------------

// A tier made from a cloud line: the vendor's provider, whose sessions add
// their billed seconds to the line's counter.
class MeteredProvider final : public transcription::TranscriptionProvider {
 public:
  MeteredProvider(transcription::ProviderPtr inner, SharedLineSeconds seconds);
  transcription::TranscriptionResult<transcription::SessionPtr> start_session(
      transcription::SessionConfig config) override;
  bool is_local() const override;

 private:
  transcription::ProviderPtr inner_;
  SharedLineSeconds seconds_;
};

// Passes every call to the vendor session; cloud_seconds and finish first add
// what the vendor session streamed since the last sync to the line's counter.
class MeteredSession final : public transcription::TranscriptionSession {
 public:
  MeteredSession(transcription::SessionPtr inner, SharedLineSeconds seconds);

  transcription::TranscriptionResult<void> push_audio(transcription::AudioSource source,
                                                      std::span<const float> samples,
                                                      std::int64_t captured_at_us) override;
  transcription::TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm> terms) override;
  transcription::EventReceiver& events() override;
  transcription::TranscriptionResult<transcription::SessionTotals> finish() && override;
  void set_cloud_allowed(bool allowed) override;
  double cloud_seconds() const override;

 private:
  double sync() const;

  transcription::SessionPtr inner_;
  SharedLineSeconds seconds_;
  mutable std::mutex synced_mutex_;
  mutable double synced_ = 0.0;  // under synced_mutex_
};

// The provider of the vendor at `index` of the table around the slot, metered
// into `seconds`. The index always names a row with a builder (checked when
// the line was made); anything else is a broken invariant.
transcription::ProviderPtr vendor_provider(std::size_t index, SharedSlot slot, SharedLineSeconds seconds);

// One requested vendor of the running live session.
struct CloudLine {
  std::string vendor;
  SharedSlot slot;
  SharedLineSeconds seconds;
  VendorBuilder builder;  // the vendor's row, found when the line was made

  // The line's tier: the vendor's provider over a new reference to the slot,
  // metered into the line's counter.
  transcription::ProviderPtr provider() const;
};

// A line when the vendor table has a builder for `name`; otherwise none (the
// slot is released).
std::optional<CloudLine> add_cloud_provider(std::string_view name, SharedSlot slot,
                                           const std::vector<VendorRow>& table = vendor_table());

// The lines of a cloud request's vendor list, in order: repeats and names
// without a builder skipped, and one "gemini" line when nothing else is left
// (when this build has a Gemini provider). Each slot's request emits the
// token request for its vendor.
std::vector<CloudLine> make_cloud_lines(const std::vector<std::string>& vendors, const EmitterPtr& emitter,
                                        const Clock& clock = system_clock(),
                                        const std::vector<VendorRow>& table = vendor_table());

// ---- usage reporting ------------------------------------------------------------

struct UsageLine {
  std::string vendor;
  SharedLineSeconds seconds;
};

// What the reporter keeps between passes.
struct UsageReporterState {
  std::vector<double> last;  // the counter total at each line's last report
  std::uint64_t sequence = 0;
  unsigned __int128 started_us = 0;  // wall clock at the thread's start, µs since the epoch
};

// One pass: each line owed at least 0.5 s since its last report is reported
// with id "{started_us}-{sequence}", the sequence counting across lines.
void report_cloud_usage(const std::vector<UsageLine>& lines, UsageReporterState& state, const UsageReport& report);

// The reporter thread's body: a pass every `period` (30 s in the session),
// checked every 100 ms, and one final pass once `stop` is set.
void cloud_usage_thread(const std::vector<UsageLine>& lines, std::chrono::nanoseconds period,
                        const UsageReport& report, const std::atomic<bool>& stop, const Clock& clock = system_clock(),
                        Sleeper& sleeper = system_sleeper());

}  // namespace bv::live
