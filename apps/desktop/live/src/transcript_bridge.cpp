#include "live/transcript_bridge.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"

namespace bv::live {

namespace {
void write_line(const std::string& line) {
  if (!diagnostics_enabled()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A record of levels for one metered source.
records::SourceLevels source_levels(const SourceMeter& m, std::int64_t now_us) {
  records::SourceLevels out;
  out.level_dbfs = m.level_dbfs.load(std::memory_order_relaxed);
  out.peak = m.peak.load(std::memory_order_relaxed);
  out.clipped_samples = static_cast<std::int64_t>(m.clipped_samples.load(std::memory_order_relaxed));
  const std::int64_t since = m.listening_since_us.load(std::memory_order_relaxed);
  const std::int64_t listening = now_us - since;
  out.listening_ms = listening > 0 ? listening / 1000 : 0;
  const std::int64_t last = m.last_signal_us.load(std::memory_order_relaxed);
  if (last >= 0) {
    const std::int64_t ago = now_us - last;
    out.last_signal_ago_ms = ago > 0 ? ago / 1000 : 0;
  }
  out.speech_ms = m.speech_us.load(std::memory_order_relaxed) / 1000;
  return out;
}
}  // namespace

std::int64_t micros_since(const Clock& clock, Instant origin) {
  const auto elapsed = clock.now() - origin;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return secs.count() * 1'000'000 + nanos.count() / 1000;
}

void LiveMeters::raise_jitter_max(std::uint64_t us) {
  std::uint64_t seen = jitter_max_us.load();
  while (seen < us && !jitter_max_us.compare_exchange_weak(seen, us)) {
  }
}

void ActivityClock::raise(std::int64_t us) {
  std::int64_t seen = last_activity_us.load();
  while (seen < us && !last_activity_us.compare_exchange_weak(seen, us)) {
  }
}

std::thread spawn_session_thread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] { (void)catch_panic("live session thread", body); });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

records::LoopbackHealth loopback_health(const LiveMeters& m) {
  if (m.loopback_heard.load()) return records::LoopbackHealth::Ok;
  if (m.loopback_listening && m.mic_speech_us.load() >= 45'000'000) return records::LoopbackHealth::SuspectSilent;
  return records::LoopbackHealth::Listening;
}

TranscriptBridge::TranscriptBridge(const Clock& clock, std::function<void()> session_changed)
    : clock_(&clock), session_changed_(std::move(session_changed)) {}

Result<void> TranscriptBridge::set_paused(bool paused) {
  auto live_part = live.lock();
  if (!live_part) return fail(live_part.error());
  if (!**live_part) return fail(std::string(kNoSessionToPause));
  (**live_part)->paused->exchange(paused);
  return {};
}

bool TranscriptBridge::is_active() {
  auto live_part = live.lock();
  return live_part && (*live_part)->has_value();
}

bool TranscriptBridge::is_paused() {
  auto live_part = live.lock();
  return live_part && (*live_part)->has_value() && (**live_part)->paused->load();
}

std::optional<std::uint64_t> TranscriptBridge::idle_seconds() {
  auto part = activity.lock();
  if (!part || !**part) return std::nullopt;
  const ActivityClock& a = ***part;
  const std::int64_t idle = a.now_us() - a.last_activity_us.load();
  return static_cast<std::uint64_t>(idle > 0 ? idle : 0) / 1'000'000;
}

void TranscriptBridge::mark_activity() {
  auto part = activity.lock();
  if (!part || !**part) return;
  (**part)->raise((**part)->now_us());
}

Result<void> TranscriptBridge::set_cloud_allowed(bool allowed) {
  auto live_part = live.lock();
  if (!live_part) return fail(live_part.error());
  if (!**live_part) return fail(std::string(kNoSession));
  const SharedSession& shared = (**live_part)->session;
  if (!shared) return {};
  auto session = shared->lock();
  if (!session) return fail(session.error());
  if (**session) (**session)->set_cloud_allowed(allowed);
  return {};
}

Result<void> TranscriptBridge::provide_cloud_socket(const std::string& provider, std::optional<std::string> socket_url,
                                                    std::optional<std::string> authorization) {
  std::optional<CloudCredential> answer;
  if (socket_url) answer = CloudCredential{std::move(*socket_url), std::move(authorization)};
  SharedSlot slot;
  {
    auto slots = cloud_slots.lock();
    if (!slots) return fail(slots.error());
    if ((*slots)->empty()) return fail(std::string(kNoCloudRunning));
    for (const auto& entry : **slots) {
      if (entry.vendor == provider) {
        slot = entry.slot;
        break;
      }
    }
    if (!slot) return fail(std::string(kNoSuchVendor));
  }
  // The slot's own lock is taken with the list released.
  slot->provide(std::move(answer));
  return {};
}

Result<records::BridgeLevels> TranscriptBridge::levels() {
  auto part = meters.lock();
  if (!part) return fail(part.error());
  const LiveMeters& m = ***part;
  records::BridgeLevels out;
  if (!m.live_clock) return out;
  const std::int64_t now_us = micros_since(*clock_, *m.live_clock);
  if (m.mic.active.load()) out.mic = source_levels(m.mic, now_us);
  if (m.loopback.active.load()) out.loopback = source_levels(m.loopback, now_us);
  return out;
}

Result<records::BridgeStats> TranscriptBridge::stats() {
  auto part = meters.lock();
  if (!part) return fail(part.error());
  const LiveMeters& m = ***part;
  records::BridgeStats out;
  out.billed_seconds = static_cast<double>(m.billed_us.load()) / 1e6;
  out.speech_seconds = static_cast<double>(m.speech_us.load()) / 1e6;
  if (out.speech_seconds > 0) out.billed_ratio = out.billed_seconds / out.speech_seconds;
  const std::uint64_t frames = m.frames.load();
  out.frames_processed = static_cast<std::int64_t>(frames);
  if (frames > 0) out.speech_ratio = out.speech_seconds / (static_cast<double>(frames) * 32'000.0 / 1e6);
  const std::uint64_t layer0 = m.layer0_frames.load();
  if (layer0 > 0) out.layer0_rejection_rate = static_cast<double>(m.layer0_rejected.load()) / static_cast<double>(layer0);
  out.dropped_audio_frames = static_cast<std::int64_t>(m.dropped_frames.load());
  if (m.jitter_callbacks.load() > 0) out.audio_callback_jitter_max_ms = static_cast<double>(m.jitter_max_us.load()) / 1000.0;
  out.loopback_health = loopback_health(m);
  if (m.decoder_stats) {
    out.decoder_backlog_ms = m.decoder_stats->backlog_duration().count() / 1000;
    out.decoder_dropped_ms = m.decoder_stats->dropped_duration().count() / 1000;
  }
  return out;
}

void TranscriptBridge::stop() {
  // 1. The slots go, also without a session.
  if (auto slots = cloud_slots.lock()) (*slots)->clear();
  // 2. The session is taken out first, so is_active reads false while joining.
  std::optional<LiveSession> session;
  // A stop during a build has no session to take yet: the build is told, and
  // ends what it started instead of storing a session no one asked for.
  if (auto live_part = live.lock()) {
    session = std::exchange(**live_part, std::nullopt);
    if (!session && starting_) stop_requested_ = true;
  }
  if (!session) return;
  // 3. The activity clock goes with the session.
  if (auto part = activity.lock()) (*part)->reset();
  // 4-5. Stop, then join in start order with no bridge lock held; the
  // consumer keeps draining. A thread that panicked ended inside its
  // boundary and joins like the others.
  session->stop->exchange(true);
  for (auto& thread : session->threads)
    if (thread.joinable()) thread.join();
  // 6. Finish the composed session unless another holder keeps it (the
  // running consumer holds one reference of its own). The session stays in
  // place, finished, so the consumer reads what the finish delivered: the
  // tiers' last words become transcript events and questions.
  SharedSession shared = std::move(session->session);
  if (shared) {
    const long own = session->consumer.joinable() ? 2 : 1;
    if (shared.use_count() > own) {
      write_line("[TB-04]\n");
    } else if (auto inner = shared->lock(); inner && **inner) {
      auto totals = std::move(***inner).finish();
      if (!totals) {
        write_line("[TB-03] " + totals.error().message() + "\n");
      } else if (totals->dropped_chunks != 0) {
        write_line("[TB-02] " + std::to_string(totals->dropped_chunks) + "\n");
      }
    }
  }
  // The consumer's last tick drains everything the finish delivered.
  session->consumer_stop->exchange(true);
  if (session->consumer.joinable()) session->consumer.join();
  // 7. The flags are released with `session`; the session is over once its
  // last words are out.
  if (session_changed_) session_changed_();
}

}  // namespace bv::live
