/*
 * Presents an ordered list of transcription providers as one session that moves to another tier
 * when the current one fails. Starting opens the first tier that works and hands it to a
 * supervisor thread; the session object then only sends commands to that thread and receives
 * events from it over two channels. A shared atomic carries the billed cloud seconds back. The
 * optional backoff state sets when tiers are retried after an outage.
 */
#include "transcription/failover/failover.hpp"

#include <algorithm>

#include "base/panic.hpp"
#include "failover/supervisor.hpp"

namespace bv::transcription {

void FailoverBackoff::start(bv::Instant now) {
  current_delay = initial;
  last_recovery = now;
  retry_at.reset();
  outage_announced = false;
}

// Schedules the retry with the present delay and doubles it for the next one. With an initial
// delay of 1 s and a maximum of 8 s, successive calls give 1, 2, 4, 8 and 8 s. Once quiet has
// passed since the last recovery, the delay begins at initial again.
void FailoverBackoff::next_delay(bv::Instant now) {
  Duration d = current_delay;
  if (now - last_recovery >= quiet) {
    d = initial;
    current_delay = initial;
  }
  retry_at = now + d;
  current_delay = std::min(2 * d, maximum);
}

FailoverTime FailoverTime::system() {
  // The process-wide clock and sleeper live for the whole process: shared
  // pointers that own nothing.
  return {std::shared_ptr<bv::Clock>(std::shared_ptr<void>(), &bv::system_clock()),
          std::shared_ptr<bv::Sleeper>(std::shared_ptr<void>(), &bv::system_sleeper())};
}

// Tries tiers in order over the range from (included) to to (excluded), capped at the list's size,
// and returns the session with its tier index. If none opens, the error of the last attempt is
// returned; the generic error means no attempt was made, because the range was empty or its cloud
// tiers were all skipped.
TranscriptionResult<std::pair<SessionPtr, std::size_t>> failover_open_tier(const std::vector<ProviderPtr>& tiers,
                                                                           std::size_t from, std::size_t to,
                                                                           const SessionConfig& config,
                                                                           bool cloud_allowed) {
  std::optional<TranscriptionError> last;
  for (std::size_t i = from; i < to && i < tiers.size(); ++i) {
    if (!cloud_allowed && !tiers[i]->is_local()) continue;
    auto opened = tiers[i]->start_session(config);
    if (opened) return std::pair{std::move(*opened), i};
    last = std::move(opened.error());
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(TranscriptionError::connection("no transcription providers configured"));
}

FailoverSession::FailoverSession(bv::Sender<FailoverCommand> commands, EventReceiver events,
                                 std::shared_ptr<std::atomic<double>> cloud_seconds, SessionThread supervisor)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      cloud_seconds_(std::move(cloud_seconds)),
      supervisor_(std::move(supervisor)) {}

TranscriptionResult<void> FailoverSession::push_audio(AudioSource source, std::span<const float> samples,
                                                      std::int64_t captured_at_us) {
  // The samples are copied because the span belongs to the caller and the supervisor reads them
  // later on its own thread.
  FailoverCommand command{FailoverCommand::Audio{{samples.begin(), samples.end()}, captured_at_us, source}};
  if (!commands_.send(std::move(command))) return std::unexpected(TranscriptionError::session_closed());
  // Counted only once the channel has taken the audio, so refused pushes do not enter the total
  // given by finish.
  pushed_.add_samples(samples.size());
  return {};
}

TranscriptionResult<void> FailoverSession::set_key_terms(std::vector<KeyTerm> terms) {
  if (!commands_.send(FailoverCommand{FailoverCommand::KeyTerms{std::move(terms)}})) {
    return std::unexpected(TranscriptionError::session_closed());
  }
  return {};
}

EventReceiver& FailoverSession::events() { return events_; }

// Finish queues behind audio already pushed, so that audio is handled first. A failed send is
// ignored because it means the supervisor has already dropped its receiver; the join then waits
// for the thread to end.
TranscriptionResult<SessionTotals> FailoverSession::finish() && {
  (void)commands_.send(FailoverCommand{FailoverCommand::Finish{}});
  supervisor_.join();
  return SessionTotals{pushed_.seconds(), 0};
}

void FailoverSession::set_cloud_allowed(bool allowed) {
  (void)commands_.send(FailoverCommand{FailoverCommand::SetCloudAllowed{allowed}});
}

// Pairs with the supervisor's release store. The supervisor updates the value once per round, so
// it can lag slightly behind the open tier.
double FailoverSession::cloud_seconds() const { return cloud_seconds_->load(std::memory_order_acquire); }

FailoverTranscriptionProvider::FailoverTranscriptionProvider(std::vector<ProviderPtr> tiers, FailoverTime time)
    : time_(std::move(time)) {
  if (tiers.empty()) bv::panic("FailoverTranscriptionProvider needs at least one provider");
  // The list is shared and immutable, so a running supervisor can keep using it without locks even
  // after the provider is gone.
  tiers_ = std::make_shared<const std::vector<ProviderPtr>>(std::move(tiers));
}

FailoverTranscriptionProvider FailoverTranscriptionProvider::with_backoff(std::vector<ProviderPtr> tiers,
                                                                          FailoverBackoff backoff, FailoverTime time) {
  FailoverTranscriptionProvider provider(std::move(tiers), std::move(time));
  provider.backoff_ = backoff;
  return provider;
}

// Cloud tiers are allowed for this first opening. If every tier fails, the error goes back
// directly and no thread or channel is created.
TranscriptionResult<SessionPtr> FailoverTranscriptionProvider::start_session(SessionConfig config) {
  auto opened = failover_open_tier(*tiers_, 0, tiers_->size(), config, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto [session, index] = std::move(*opened);

  auto [event_sender, event_receiver] = make_event_channel();
  auto [command_sender, command_receiver] = bv::make_channel<FailoverCommand>();
  auto cloud_seconds = std::make_shared<std::atomic<double>>(0.0);
  // Sent before the supervisor gets the sender, so the notice of a skipped tier precedes every
  // event that tier delivers.
  if (index > 0) {
    (void)event_sender.send(
        TranscriptEvent::tier_changed((*tiers_)[index]->is_local(), "the first transcription tier could not start"));
  }
  // Each session works on its own copy, so delays and outages in one do not affect another.
  std::optional<FailoverBackoff> backoff = backoff_;
  if (backoff) backoff->start(time_.clock->now());

  auto state = std::make_shared<FailoverSupervisor>(tiers_, index, std::move(session), std::move(config),
                                                    std::move(command_receiver), std::move(event_sender),
                                                    cloud_seconds, backoff, time_);
  // The thread's closure shares ownership of the state, which therefore lives as long as the
  // supervising function needs it.
  SessionThread supervisor =
      SessionThread::spawn("transcription failover supervisor", [state] { failover_supervise(*state); });
  return std::make_unique<FailoverSession>(std::move(command_sender), std::move(event_receiver),
                                           std::move(cloud_seconds), std::move(supervisor));
}

// A single cloud tier makes the answer false, even if a local tier is the one in use.
bool FailoverTranscriptionProvider::is_local() const {
  return std::all_of(tiers_->begin(), tiers_->end(), [](const ProviderPtr& tier) { return tier->is_local(); });
}

}  // namespace bv::transcription
