// The inactivity watcher: its environment limits, the check's state machine
// and the thread body on a manual clock, with the notices and events it sends.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "live/inactivity.hpp"
#include "live/transcript_bridge.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using records::InactivityKind;

TEST(InactivityEnv, LimitsFallBackUnlessAPositiveDecimal) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, 600}, {"0", 600}, {"abc", 600}, {"-5", 600}, {"", 600}, {"+", 600}, {" ", 600},
      {"9x", 600}, {"1e3", 600}, {"18446744073709551616", 600}, {"\xff\xfe", 600}, {"++90", 600},
      {" 90 ", 90}, {"+90", 90}, {"\t90\n", 90}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(inactivity_env_secs(value, 600), want) << (value ? value : "(unset)");
}

TEST(InactivityNotice, DurationWordingAndTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> wording = {
      {90, "90 seconds"}, {60, "1 minute"}, {61, "61 seconds"}, {1, "1 second"}, {120, "2 minutes"}, {0, "0 seconds"}};
  for (const auto& [secs, text] : wording) EXPECT_EQ(inactivity_duration_text(secs), text) << secs;

  const InactivitySettings defaults;
  auto warning = inactivity_notice(InactivityKind::Warning, defaults);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->title, "Is your interview still going?");
  EXPECT_EQ(warning->body,
            "No one has spoken for 10 minutes. Brisvander will end your live session in 2 minutes. Open Brisvander to "
            "keep going.");
  auto end = inactivity_notice(InactivityKind::End, InactivitySettings{90, 1, 60});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->title, "Live session ended");
  EXPECT_EQ(end->body, "Brisvander ended your live session after 91 seconds with no speech. It's saved in History.");
  EXPECT_FALSE(inactivity_notice(InactivityKind::Active, defaults));
}

TEST(InactivityWatchCheck, ActiveAfterAMinuteOfSilenceOnly) {
  // Activity after a check that measured 59 s gives nothing; after 60 s, "active".
  InactivityWatch quiet({600, 120, 60});
  EXPECT_FALSE(quiet.check(59'000'000));
  EXPECT_FALSE(quiet.check(1'000'000));
  InactivityWatch longer({600, 120, 60});
  EXPECT_FALSE(longer.check(60'000'000));
  EXPECT_EQ(longer.check(1'000'000), InactivityKind::Active);
  EXPECT_FALSE(longer.check(2'000'000));
}

TEST(InactivityWatchCheck, ActivityInTheFutureIsNoIdleTime) {
  InactivityWatch watch({1, 1, 60});
  EXPECT_FALSE(watch.check(-5'000'000));
  EXPECT_EQ(watch.check(1'000'000), InactivityKind::Warning);
}

TEST(InactivityWatchCheck, HugeLimitsSaturate) {
  const std::uint64_t huge = 18446744073709551615ull;
  InactivityWatch watch({huge, huge, 60});
  EXPECT_FALSE(watch.check(std::numeric_limits<std::int64_t>::max()));
  InactivityWatch warned({1, huge, 60});
  EXPECT_EQ(warned.check(1'000'000), InactivityKind::Warning);
  EXPECT_FALSE(warned.check(std::numeric_limits<std::int64_t>::max()));
  auto end = inactivity_notice(InactivityKind::End, InactivitySettings{huge, huge, 60});
  ASSERT_TRUE(end);
  EXPECT_NE(end->body.find("18446744073709551615 seconds"), std::string::npos);
}

// What the watcher sent, stamped with the manual clock's seconds.
struct Sent {
  std::string what;  // the event's JSON, or "notice:" + title + "|" + body
  std::int64_t at_s;
};

// Runs the thread body on a manual clock: each 100 ms sleep advances the
// clock, runs the actions due at that second, and the run stops at `until`.
class WatchRun {
 public:
  WatchRun() : activity_(clock_, clock_.now()) {}

  void at(std::int64_t second, std::function<void()> action) { actions_.emplace(second, std::move(action)); }
  void mark_activity() { activity_.raise(activity_.now_us()); }

  std::vector<Sent> run(InactivitySettings settings, std::int64_t until_s, bool emit_fails = false) {
    struct Recorder final : EventEmitter {
      WatchRun* run;
      bool fails;
      Result<void> emit(std::string_view event, std::string json) override {
        EXPECT_EQ(event, "live-inactivity");
        run->sent_.push_back({json, run->seconds()});
        if (fails) return fail("the window is gone");
        return {};
      }
    };
    auto recorder = std::make_shared<Recorder>();
    recorder->run = this;
    recorder->fails = emit_fails;
    struct Driver final : Sleeper {
      WatchRun* run;
      std::int64_t until_s;
      void sleep_for(std::chrono::nanoseconds d) override {
        run->clock_.advance(d);
        const std::int64_t now = run->seconds();
        for (auto it = run->actions_.begin(); it != run->actions_.end() && it->first <= now;) {
          it->second();
          it = run->actions_.erase(it);
        }
        if (now >= until_s) run->stop_.store(true);
      }
    } driver;
    driver.run = this;
    driver.until_s = until_s;
    auto notice = [this](std::string_view title, std::string_view body) {
      sent_.push_back({"notice:" + std::string(title) + "|" + std::string(body), seconds()});
    };
    inactivity_watch_thread(recorder, notice, settings, stop_, activity_, driver);
    return sent_;
  }

 private:
  std::int64_t seconds() const { return activity_.now_us() / 1'000'000; }

  ManualClock clock_;
  ActivityClock activity_;
  std::atomic<bool> stop_{false};
  std::multimap<std::int64_t, std::function<void()>> actions_;
  std::vector<Sent> sent_;
};

TEST(InactivityWatchThread, WarningThenEndThenSilence) {
  WatchRun run;
  run.at(800, [&] { run.mark_activity(); });  // after the end: nothing more
  const auto sent = run.run({600, 120, 60}, 900);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].what,
            "notice:Is your interview still going?|No one has spoken for 10 minutes. Brisvander will end your live "
            "session in 2 minutes. Open Brisvander to keep going.");
  EXPECT_EQ(sent[0].at_s, 600);
  EXPECT_EQ(sent[1].what, R"({"kind":"warning","secondsLeft":120})");
  EXPECT_EQ(sent[1].at_s, 600);
  EXPECT_EQ(sent[2].what,
            "notice:Live session ended|Brisvander ended your live session after 12 minutes with no speech. It's saved "
            "in History.");
  EXPECT_EQ(sent[3].what, R"({"kind":"end"})");
  EXPECT_EQ(sent[3].at_s, 720);
}

TEST(InactivityWatchThread, ActivityAfterAWarningGivesOneActiveAndAFreshLimit) {
  WatchRun run;
  run.at(95, [&] { run.mark_activity(); });
  // Warning at 90 s; the activity at 95 s is seen by that second's check; the
  // next warning comes 90 s of silence later.
  const auto sent = run.run({90, 60, 60}, 200);
  std::vector<std::pair<std::string, std::int64_t>> events;
  for (const auto& s : sent)
    if (s.what.rfind("notice:", 0) != 0) events.emplace_back(s.what, s.at_s);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {R"({"kind":"warning","secondsLeft":60})", 90}, {R"({"kind":"active"})", 95},
      {R"({"kind":"warning","secondsLeft":60})", 185}};
  EXPECT_EQ(events, want);
  // "active" shows no notice: two warning notices only.
  EXPECT_EQ(sent.size(), 5u);
}

TEST(InactivityWatchThread, AFailedEmissionIsWrittenAndTheStateMovesOn) {
  ::setenv("BRISVANDER_DIAGNOSTICS", "1", 1);
  ::testing::internal::CaptureStderr();
  WatchRun run;
  const auto sent = run.run({2, 1, 60}, 10, /*emit_fails=*/true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("BRISVANDER_DIAGNOSTICS");
  std::size_t events = 0;
  for (const auto& s : sent) events += s.what.rfind("notice:", 0) != 0;
  EXPECT_EQ(events, 2u);  // the warning failed, yet the end followed
  EXPECT_NE(err.find("[TB-18] the window is gone\n"), std::string::npos) << err;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
