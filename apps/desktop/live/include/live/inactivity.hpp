#pragma once
// The inactivity watcher of a live session: one thread that compares the time
// since the session's last activity with the warning limit and the grace
// period, and tells the front end ("live-inactivity") and the user (a desktop
// notice) when the session looks abandoned. It ends nothing itself: acting on
// "end" is the front end's part.
//
// The thread reads the activity clock's atomic last-activity time and the
// stop flag, and takes no lock of the bridge.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "live/emitter.hpp"
#include "records/events.hpp"

namespace bv::live {

struct ActivityClock;

inline constexpr std::string_view kInactivityWarnVar = "BRISVANDER_LIVE_INACTIVITY_WARN_SECS";
inline constexpr std::string_view kInactivityGraceVar = "BRISVANDER_LIVE_INACTIVITY_GRACE_SECS";
inline constexpr std::uint64_t kDefaultInactivityWarnSecs = 600;
inline constexpr std::uint64_t kDefaultInactivityGraceSecs = 120;
inline constexpr std::uint64_t kInactivityActiveSecs = 60;

inline constexpr std::string_view kInactivityWarningTitle = "Is your interview still going?";
inline constexpr std::string_view kInactivityEndTitle = "Live session ended";

// Shows one desktop notice (title, body); a notice that cannot be shown is
// dropped by the implementation.
using NoticeFn = std::function<void(std::string_view title, std::string_view body)>;

// The value trimmed of white space, read as an unsigned decimal (an optional
// leading "+", then digits only; overflow is invalid). Unset, invalid or zero
// gives `fallback`.
std::uint64_t inactivity_env_secs(const char* value, std::uint64_t fallback);
// The same for the environment variable `name`, read now.
std::uint64_t inactivity_env_secs(std::string_view name, std::uint64_t fallback);

// Whole seconds each; read once per start.
struct InactivitySettings {
  std::uint64_t warn_secs = kDefaultInactivityWarnSecs;
  std::uint64_t grace_secs = kDefaultInactivityGraceSecs;
  std::uint64_t active_secs = kInactivityActiveSecs;

  // The two limits from the environment, the active threshold fixed.
  static InactivitySettings from_env();
};

// "{n} second(s)" below a minute or off the minute, "{m} minute(s)" otherwise.
std::string inactivity_duration_text(std::uint64_t secs);

struct InactivityNotice {
  std::string title;
  std::string body;
};

// The notice for a kind; "active" has none.
std::optional<InactivityNotice> inactivity_notice(records::InactivityKind kind, const InactivitySettings& settings);

// The watcher's state between checks; one check a second.
class InactivityWatch {
 public:
  explicit InactivityWatch(InactivitySettings settings) : settings_(settings) {}

  // One check at `idle_us` of silence (a negative value counts as none): the
  // event it gives, if any. Silent for good once "end" went out.
  std::optional<records::InactivityKind> check(std::int64_t idle_us);

  const InactivitySettings& settings() const { return settings_; }

 private:
  InactivitySettings settings_;
  std::uint64_t previous_idle_us_ = 0;
  std::optional<std::uint64_t> warned_at_us_;
  bool ended_ = false;
};

// The thread body: wakes every 100 ms, checks on every tenth wake-up, shows
// the notice and then emits the event; a failed emission writes "[TB-18] {}"
// (diagnostics on) and the state moves on. Returns at the first wake-up after
// `stop` is set.
void inactivity_watch_thread(const EmitterPtr& emitter, const NoticeFn& notice, InactivitySettings settings,
                             const std::atomic<bool>& stop, const ActivityClock& activity,
                             Sleeper& sleeper = system_sleeper());

}  // namespace bv::live
