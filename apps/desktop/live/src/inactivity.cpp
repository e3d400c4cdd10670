/*
 * Watches how long a live session has gone without activity and reports a warning, then an end, or
 * a return to activity. inactivity_watch_thread() feeds the idle time to InactivityWatch::check()
 * about once a second, shows a notice where inactivity_notice() has one, and emits the event as a
 * payload. Limits can be read from environment variables with fallbacks, and arithmetic on them
 * saturates so that huge values can't wrap into short ones.
 */
#include "live/inactivity.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "diagnostics_line.hpp"
#include "live/transcript_bridge.hpp"
#include "records/writer.hpp"

namespace bv::live {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMicrosPerSecond = 1'000'000;

// Compares against kMax - b because a + b itself could wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Limits too large for a count of microseconds stay at the largest one.
std::uint64_t secs_to_micros(std::uint64_t secs) {
  return secs > kMax / kMicrosPerSecond ? kMax : secs * kMicrosPerSecond;
}

}  // namespace

// Accepts decimal digits with surrounding white space and one leading plus: " +90 " gives 90.
// Unset, malformed, overflowing and zero values give the fallback.
std::uint64_t inactivity_env_secs(const char* value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  const std::string_view raw(value);
  if (!is_valid_utf8(raw)) return fallback;
  std::string_view text = trim_unicode_white_space(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since out * 10 + digit could wrap.
    if (out > (kMax - digit) / 10) return fallback;
    out = out * 10 + digit;
  }
  return out == 0 ? fallback : out;
}

std::uint64_t inactivity_env_secs(std::string_view name, std::uint64_t fallback) {
  return inactivity_env_secs(std::getenv(std::string(name).c_str()), fallback);
}

InactivitySettings InactivitySettings::from_env() {
  return InactivitySettings{inactivity_env_secs(kInactivityWarnVar, kDefaultInactivityWarnSecs),
                            inactivity_env_secs(kInactivityGraceVar, kDefaultInactivityGraceSecs),
                            kInactivityActiveSecs};
}

std::string inactivity_duration_text(std::uint64_t secs) {
  // Minutes are used just for exact multiples of 60: 90 gives "90 seconds", 120 gives "2 minutes".
  if (secs < 60 || secs % 60 != 0) return fmt::format("{} second{}", secs, secs == 1 ? "" : "s");
  const std::uint64_t minutes = secs / 60;
  return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

std::optional<InactivityNotice> inactivity_notice(records::InactivityKind kind, const InactivitySettings& settings) {
  switch (kind) {
    case records::InactivityKind::Warning:
      return InactivityNotice{
          std::string(kInactivityWarningTitle),
          fmt::format("No one has spoken for {}. Brisvander will end your live session in {}. Open Brisvander to "
                      "keep going.",
                      inactivity_duration_text(settings.warn_secs), inactivity_duration_text(settings.grace_secs))};
    case records::InactivityKind::End:
      return InactivityNotice{
          std::string(kInactivityEndTitle),
          fmt::format("Brisvander ended your live session after {} with no speech. It's saved in History.",
                      inactivity_duration_text(saturating_add(settings.warn_secs, settings.grace_secs)))};
    case records::InactivityKind::Active:
      break;
  }
  return std::nullopt;
}

// Returns at most one event per call. Activity shows as an idle time below the previous call's;
// Active is reported if a warning was out or the idling had reached active_secs, so short pauses
// end quietly.
std::optional<records::InactivityKind> InactivityWatch::check(std::int64_t idle_signed_us) {
  const std::uint64_t idle_us = idle_signed_us > 0 ? static_cast<std::uint64_t>(idle_signed_us) : 0;
  std::optional<records::InactivityKind> event;
  if (ended_) return event;
  if (idle_us < previous_idle_us_) {
    // Activity since the last check.
    if (warned_at_us_ || previous_idle_us_ >= secs_to_micros(settings_.active_secs)) {
      event = records::InactivityKind::Active;
      warned_at_us_.reset();
    }
  } else if (!warned_at_us_) {
    if (idle_us >= secs_to_micros(settings_.warn_secs)) {
      event = records::InactivityKind::Warning;
      // Grace runs from the idle time seen here, not from warn_secs: after a warning at 600.4
      // seconds with 120 of grace, End comes at 720.4 or later.
      warned_at_us_ = idle_us;
    }
  } else if (idle_us >= saturating_add(*warned_at_us_, secs_to_micros(settings_.grace_secs))) {
    event = records::InactivityKind::End;
    // Final: later calls return nothing, even if activity resumes.
    ended_ = true;
  }
  previous_idle_us_ = idle_us;
  return event;
}

void inactivity_watch_thread(const EmitterPtr& emitter, const NoticeFn& notice, InactivitySettings settings,
                             const std::atomic<bool>& stop, const ActivityClock& activity, Sleeper& sleeper) {
  InactivityWatch watch(settings);
  std::uint32_t wakeups = 0;
  while (!stop.load()) {
    sleeper.sleep_for(std::chrono::milliseconds(100));
    if (stop.load()) break;
    // Short sleeps let a stop request be noticed quickly, while one wakeup in ten does a check,
    // about once a second.
    if (++wakeups % 10 != 0) continue;
    const auto event = watch.check(activity.now_us() - activity.last_activity_us.load());
    if (!event) continue;
    // The notice comes before the emitter test, so it is shown even without an emitter.
    if (auto shown = inactivity_notice(*event, settings); shown && notice) notice(shown->title, shown->body);
    records::LiveInactivityPayload payload{*event, std::nullopt};
    if (*event == records::InactivityKind::Warning) payload.seconds_left = settings.grace_secs;
    if (!emitter) continue;
    if (auto sent = emitter->emit(records::event::kLiveInactivity, records::to_json(payload)); !sent)
      detail::diagnostics_line("TB-18", sent.error());
  }
}

}  // namespace bv::live
