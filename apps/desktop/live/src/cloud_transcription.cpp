#include "live/cloud_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "records/events.hpp"
#include "transcription/deepgram/deepgram.hpp"
#include "transcription/elevenlabs/elevenlabs.hpp"
#include "transcription/gemini/gemini.hpp"
#include "transcription/openai/openai.hpp"
#include "transcription/sarvam/sarvam.hpp"

namespace bv::live {

namespace {
// The longest a waiter sleeps before it looks at the clock again: a manual
// clock moved by a test is then noticed within a few milliseconds.
constexpr std::chrono::milliseconds kWaitSlice{20};
}  // namespace

// ---- the slot ------------------------------------------------------------------

CloudCredentialSlot::CloudCredentialSlot(Request request, const Clock& clock)
    : request_(std::move(request)), clock_(&clock) {}

Result<CloudCredential> CloudCredentialSlot::wait() {
  std::unique_lock lock(mutex_);
  auto take_newest = [&] {
    CloudCredential newest = std::move(credentials_.back());
    credentials_.pop_back();
    return newest;
  };
  if (!credentials_.empty()) return take_newest();
  // Answers left over from requests nobody waits for any more are forgotten.
  if (waiters_ == 0) unavailable_ = 0;
  ++waiters_;
  lock.unlock();
  if (request_) request_();
  const Instant deadline = clock_->now() + kTimeout;
  lock.lock();
  Result<CloudCredential> outcome = fail(std::string(kNoCredentialInTime));
  for (;;) {
    if (!credentials_.empty()) {
      outcome = take_newest();
      break;
    }
    if (unavailable_ > 0) {
      --unavailable_;
      outcome = fail(std::string(kNoCredentialAvailable));
      break;
    }
    const Instant now = clock_->now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    arrived_.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kWaitSlice));
  }
  --waiters_;
  return outcome;
}

void CloudCredentialSlot::provide(std::optional<CloudCredential> credential) {
  {
    std::lock_guard lock(mutex_);
    if (credential) {
      credentials_.push_back(std::move(*credential));
      if (credentials_.size() > kKeptCredentials) credentials_.erase(credentials_.begin());
      unavailable_ = 0;
    } else {
      unavailable_ = std::min(unavailable_ + 1, kKeptRefusals);
    }
  }
  arrived_.notify_all();
}

std::size_t CloudCredentialSlot::stored() const {
  std::lock_guard lock(mutex_);
  return credentials_.size();
}
std::uint32_t CloudCredentialSlot::refusals() const {
  std::lock_guard lock(mutex_);
  return unavailable_;
}
std::uint32_t CloudCredentialSlot::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

// ---- credential operations -------------------------------------------------------

namespace {
// A credential of the wrong form is consumed and refused; the next connect
// attempt asks again.
Result<CloudCredential> address_only(CloudCredentialSlot& slot) {
  auto got = slot.wait();
  if (!got) return got;
  if (got->authorization) return fail(std::string(kCredentialForAnotherVendor));
  return got;
}

Result<CloudCredential> with_authorization(CloudCredentialSlot& slot, std::string_view refusal) {
  auto got = slot.wait();
  if (!got) return got;
  if (!got->authorization) return fail(std::string(refusal));
  return got;
}
}  // namespace

Result<CloudCredential> cloud_credential_for_vendor(CloudCredentialSlot& slot) { return address_only(slot); }
Result<CloudCredential> cloud_credential_url(CloudCredentialSlot& slot) { return address_only(slot); }
Result<CloudCredential> cloud_credential_secret(CloudCredentialSlot& slot) {
  return with_authorization(slot, kCredentialWithoutSecret);
}
Result<CloudCredential> cloud_credential_ticket(CloudCredentialSlot& slot) {
  return with_authorization(slot, kCredentialWithoutTicket);
}

CredentialSource credential_source(CredentialOperation operation, SharedSlot slot) {
  if (!operation || !slot) panic("a credential source needs its operation and slot");
  return transcription::make_credential_source([operation, slot = std::move(slot)] { return operation(*slot); });
}

// ---- events --------------------------------------------------------------------

CloudCredentialSlot::Request emit_cloud_token_request(EmitterPtr emitter, std::string vendor) {
  return [emitter = std::move(emitter), vendor = std::move(vendor)] {
    if (!emitter) return;
    (void)emitter->emit(records::event::kCloudTokenRequest, records::to_json(records::CloudTokenRequestPayload{vendor}));
  };
}

UsageReport emit_cloud_usage(EmitterPtr emitter) {
  return [emitter = std::move(emitter)](const CloudUsage& usage) {
    if (!emitter) return;
    auto sent = emitter->emit(records::event::kCloudUsage, records::to_json(records::CloudUsagePayload{
                                                         usage.report_id, usage.seconds, usage.provider}));
    if (!sent && diagnostics_enabled()) {
      const std::string line = "[TB-10] " + sent.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  };
}

// ---- the vendor table --------------------------------------------------------------

const std::vector<VendorRow>& vendor_table() {
  // Each row's builder makes its vendor's provider around
  // credential_source(row.credential, slot).
  static const std::vector<VendorRow> table = {
      {"gemini", &cloud_credential_for_vendor,
       [](SharedSlot slot) -> transcription::ProviderPtr {
         return std::make_shared<transcription::gemini::GeminiProvider>(
             credential_source(&cloud_credential_for_vendor, std::move(slot)));
       }},
      {"openai", &cloud_credential_secret,
       [](SharedSlot slot) -> transcription::ProviderPtr {
         return std::make_shared<transcription::openai::OpenAiRealtimeProvider>(
             credential_source(&cloud_credential_secret, std::move(slot)));
       }},
      {"sarvam", &cloud_credential_ticket,
       [](SharedSlot slot) -> transcription::ProviderPtr {
         return std::make_shared<transcription::sarvam::SarvamRelayProvider>(
             credential_source(&cloud_credential_ticket, std::move(slot)));
       }},
      {"deepgram", &cloud_credential_secret,
       [](SharedSlot slot) -> transcription::ProviderPtr {
         return std::make_shared<transcription::deepgram::DeepgramProvider>(
             credential_source(&cloud_credential_secret, std::move(slot)));
       }},
      {"elevenlabs", &cloud_credential_url,
       [](SharedSlot slot) -> transcription::ProviderPtr {
         return std::make_shared<transcription::elevenlabs::ElevenLabsProvider>(
             credential_source(&cloud_credential_url, std::move(slot)));
       }},
  };
  return table;
}

std::optional<std::size_t> vendor_index(std::string_view name, const std::vector<VendorRow>& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return i;
  return std::nullopt;
}

std::optional<VendorBuilder> vendor_builder(std::string_view name, const std::vector<VendorRow>& table) {
  auto index = vendor_index(name, table);
  if (!index || !table[*index].builder) return std::nullopt;
  return table[*index].builder;
}

// ---- metering ------------------------------------------------------------------

MeteredProvider::MeteredProvider(transcription::ProviderPtr inner, SharedLineSeconds seconds)
    : inner_(std::move(inner)), seconds_(std::move(seconds)) {
  if (!inner_ || !seconds_) panic("a metered provider needs its provider and counter");
}

transcription::TranscriptionResult<transcription::SessionPtr> MeteredProvider::start_session(
    transcription::SessionConfig config) {
  auto session = inner_->start_session(std::move(config));
  if (!session) return std::unexpected(session.error());
  return std::make_unique<MeteredSession>(std::move(*session), seconds_);
}

bool MeteredProvider::is_local() const { return inner_->is_local(); }

MeteredSession::MeteredSession(transcription::SessionPtr inner, SharedLineSeconds seconds)
    : inner_(std::move(inner)), seconds_(std::move(seconds)) {}

transcription::TranscriptionResult<void> MeteredSession::push_audio(transcription::AudioSource source,
                                                                    std::span<const float> samples,
                                                                    std::int64_t captured_at_us) {
  return inner_->push_audio(source, samples, captured_at_us);
}

transcription::TranscriptionResult<void> MeteredSession::set_key_terms(std::vector<transcription::KeyTerm> terms) {
  return inner_->set_key_terms(std::move(terms));
}

transcription::EventReceiver& MeteredSession::events() { return inner_->events(); }

void MeteredSession::set_cloud_allowed(bool allowed) { inner_->set_cloud_allowed(allowed); }

double MeteredSession::sync() const {
  const double current = inner_->cloud_seconds();
  std::lock_guard lock(synced_mutex_);
  // Only increases count: an equal, smaller or NaN reading changes nothing.
  if (current > synced_) {
    seconds_->add(current - synced_);
    synced_ = current;
  }
  return current;
}

double MeteredSession::cloud_seconds() const { return sync(); }

transcription::TranscriptionResult<transcription::SessionTotals> MeteredSession::finish() && {
  sync();
  // Finished in place: its events, the last words included, stay readable.
  return std::move(*inner_).finish();
}

namespace {
transcription::ProviderPtr metered(const VendorBuilder& builder, SharedSlot slot, SharedLineSeconds seconds) {
  if (!builder) panic("a cloud line names a vendor without a provider");
  auto inner = builder(std::move(slot));
  if (!inner) panic("a vendor builder made no provider");
  return std::make_shared<MeteredProvider>(std::move(inner), std::move(seconds));
}
}  // namespace

transcription::ProviderPtr vendor_provider(std::size_t index, SharedSlot slot, SharedLineSeconds seconds) {
  const auto& table = vendor_table();
  if (index >= table.size()) panic("a cloud line names a vendor outside the table");
  return metered(table[index].builder, std::move(slot), std::move(seconds));
}

transcription::ProviderPtr CloudLine::provider() const { return metered(builder, slot, seconds); }

std::optional<CloudLine> add_cloud_provider(std::string_view name, SharedSlot slot,
                                           const std::vector<VendorRow>& table) {
  auto builder = vendor_builder(name, table);
  if (!builder) return std::nullopt;
  return CloudLine{std::string(name), std::move(slot), std::make_shared<LineSeconds>(), std::move(*builder)};
}

std::vector<CloudLine> make_cloud_lines(const std::vector<std::string>& vendors, const EmitterPtr& emitter,
                                        const Clock& clock, const std::vector<VendorRow>& table) {
  std::vector<CloudLine> lines;
  auto add = [&](const std::string& name) {
    auto slot = std::make_shared<CloudCredentialSlot>(emit_cloud_token_request(emitter, name), clock);
    if (auto line = add_cloud_provider(name, std::move(slot), table)) lines.push_back(std::move(*line));
  };
  for (const auto& name : vendors) {
    const bool repeated = std::any_of(lines.begin(), lines.end(), [&](const CloudLine& l) { return l.vendor == name; });
    if (repeated || !vendor_builder(name, table)) continue;
    add(name);
  }
  if (lines.empty()) add("gemini");
  return lines;
}

// ---- usage reporting ------------------------------------------------------------

void report_cloud_usage(const std::vector<UsageLine>& lines, UsageReporterState& state, const UsageReport& report) {
  if (state.last.size() < lines.size()) state.last.resize(lines.size(), 0.0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double total = lines[i].seconds->seconds();
    const double delta = total - state.last[i];
    // Less than half a second (or NaN) stays owed until it adds up.
    if (!(delta >= 0.5)) continue;
    ++state.sequence;
    std::string id;
    {
      // Decimal text of the 128-bit start time.
      unsigned __int128 v = state.started_us;
      do {
        id.insert(id.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
      } while (v != 0);
    }
    id += '-';
    id += std::to_string(state.sequence);
    if (report) report(CloudUsage{std::move(id), lines[i].vendor, delta});
    state.last[i] = total;
  }
}

void cloud_usage_thread(const std::vector<UsageLine>& lines, std::chrono::nanoseconds period,
                        const UsageReport& report, const std::atomic<bool>& stop, const Clock& clock,
                        Sleeper& sleeper) {
  UsageReporterState state;
  state.last.assign(lines.size(), 0.0);
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
    state.started_us = static_cast<unsigned __int128>(secs.count()) * 1'000'000u +
                       static_cast<unsigned __int128>(nanos.count()) / 1000u;
  }
  Instant last_report = clock.now();
  if (stop.load()) {
    report_cloud_usage(lines, state, report);
    return;
  }
  for (;;) {
    sleeper.sleep_for(std::chrono::milliseconds(100));
    const Instant now = clock.now();
    if (now - last_report >= period) {
      last_report = now;
      report_cloud_usage(lines, state, report);
    }
    if (stop.load()) {
      report_cloud_usage(lines, state, report);
      return;
    }
  }
}

}  // namespace bv::live
