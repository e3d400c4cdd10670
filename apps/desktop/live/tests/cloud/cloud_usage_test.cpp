// Cloud lines from a vendor list, metered sessions, the token request and
// usage events, and the usage reporter on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "base/testing/scoped_env.hpp"
#include "live/cloud_transcription.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using transcription::TranscriptionResult;

// Records every event; fails when told to.
class RecordingEmitter final : public EventEmitter {
 public:
  // The event is stored before the failure is returned, so a test can also see attempts that
  // failed.
  Result<void> emit(std::string_view event, std::string json) override {
    std::lock_guard l(mutex_);
    events_.emplace_back(std::string(event), std::move(json));
    if (failure_) return fail(*failure_);
    return {};
  }
  // Returns a copy made under the lock, so a caller can index it while another thread is still
  // emitting.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard l(mutex_);
    return events_;
  }
  std::optional<std::string> failure_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A vendor session whose streamed seconds the test sets.
struct InnerLog {
  // One log serves every session a table's providers start, so setting the seconds changes what
  // all of those sessions report. The fields are atomic because sessions may be used from other
  // threads.
  std::atomic<double> cloud_seconds{0};
  std::atomic<int> finished{0};
  std::atomic<int> pushes{0};
};

class InnerSession final : public transcription::TranscriptionSession {
 public:
  explicit InnerSession(std::shared_ptr<InnerLog> log) : log_(std::move(log)) {}
  TranscriptionResult<void> push_audio(transcription::AudioSource, std::span<const float>, std::int64_t) override {
    ++log_->pushes;
    return {};
  }
  TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return channel_.second; }
  // The fixed totals do not depend on the streamed seconds; tests look at the finish count
  // instead.
  TranscriptionResult<transcription::SessionTotals> finish() && override {
    ++log_->finished;
    return transcription::SessionTotals{1.0, 0};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return log_->cloud_seconds.load(); }

 private:
  std::shared_ptr<InnerLog> log_;
  // Holding both ends keeps the sender alive as long as the session, and the reference that
  // events() returns is valid for just as long.
  std::pair<transcription::EventSender, transcription::EventReceiver> channel_ = transcription::make_event_channel();
};

class InnerProvider final : public transcription::TranscriptionProvider {
 public:
  explicit InnerProvider(std::shared_ptr<InnerLog> log) : log_(std::move(log)) {}
  TranscriptionResult<transcription::SessionPtr> start_session(transcription::SessionConfig config) override {
    // The language list {"xx"} is the switch for a refused start; any other list, including an
    // empty one, gives a session.
    if (config.languages == std::vector<std::string>{"xx"})
      return std::unexpected(transcription::TranscriptionError::connection("refused"));
    return std::make_unique<InnerSession>(log_);
  }
  bool is_local() const override { return false; }

 private:
  std::shared_ptr<InnerLog> log_;
};

// Every row of the real table with a builder that records its slot.
struct TestTable {
  // The builders capture this table's address, so it must stay where it was built and outlive the
  // lines made from its rows. A copy's builders would still record into the original.
  std::shared_ptr<InnerLog> log = std::make_shared<InnerLog>();
  std::vector<SharedSlot> built_with;
  std::vector<VendorRow> rows;
  TestTable() {
    for (const auto& row : vendor_table())
      rows.push_back({row.name, row.credential, [this](SharedSlot slot) -> transcription::ProviderPtr {
                        built_with.push_back(slot);
                        return std::make_shared<InnerProvider>(log);
                      }});
  }
};

std::vector<std::string> vendors_of(const std::vector<CloudLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.vendor);
  return out;
}

TEST(CloudLines, VendorListsMakeTheirLines) {
  TestTable t;
  auto emitter = std::make_shared<RecordingEmitter>();
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> lines;
  };
  // The cases fix four rules: a repeated name gives one line, unknown names are skipped, names
  // match by exact case, and a list with no known name falls back to gemini. Lines keep the order
  // of first mention, so sarvam, nobody, elevenlabs, sarvam, gemini gives sarvam, elevenlabs,
  // gemini.
  const Case cases[] = {
      {{"deepgram", "deepgram", "openai"}, {"deepgram", "openai"}},
      {{"Deepgram"}, {"gemini"}},
      {{}, {"gemini"}},
      {{"sarvam", "nobody", "elevenlabs", "sarvam", "gemini"}, {"sarvam", "elevenlabs", "gemini"}},
  };
  for (const auto& c : cases) {
    auto lines = make_cloud_lines(c.requested, emitter, system_clock(), t.rows);
    EXPECT_EQ(vendors_of(lines), c.lines);
  }
  // Each line's slot asks the front end for its own vendor.
  auto lines = make_cloud_lines({"openai", "deepgram"}, emitter, system_clock(), t.rows);
  ASSERT_EQ(lines.size(), 2u);
  // Separate slots and counters keep one vendor's credentials and seconds from reaching another's
  // line.
  EXPECT_NE(lines[0].slot, lines[1].slot);
  EXPECT_NE(lines[0].seconds, lines[1].seconds);
  // The waiter holds its own reference and is awaited: a detached waiter
  // on this test's slot could still be inside it after the test, on memory
  // the next test's slot reuses, and take that slot's credential.
  auto waiting = std::async(std::launch::async, [slot = lines[1].slot] { return slot->wait(); });
  while (emitter->events().empty()) std::this_thread::sleep_for(1ms);
  // The refusal is given only after the request event was seen, when the wait is under way. A
  // refusal that arrives before a lone wait is forgotten and would leave the waiter blocked.
  lines[1].slot->provide(std::nullopt);
  EXPECT_EQ(waiting.get().error(), "no speech-to-text credential is available");
  EXPECT_EQ(emitter->events()[0],
            (std::pair<std::string, std::string>{"transcript-cloud-token-request-event", R"({"provider":"deepgram"})"}));
}

TEST(CloudLines, WithoutProvidersInTheTableNoLineIsMade) {
  std::vector<VendorRow> rows;
  // The rows keep their names and credential checks but have an empty builder. Even the gemini
  // fallback then gives no line, and adding a provider by name reports false.
  for (const auto& row : vendor_table()) rows.push_back({row.name, row.credential, {}});
  EXPECT_TRUE(make_cloud_lines({"deepgram", "gemini"}, nullptr, system_clock(), rows).empty());
  EXPECT_FALSE(add_cloud_provider("gemini", std::make_shared<CloudCredentialSlot>(nullptr), rows));
}

TEST(CloudLines, ALinesProviderIsMeteredOverItsSlot) {
  TestTable t;
  auto lines = make_cloud_lines({"deepgram"}, nullptr, system_clock(), t.rows);
  ASSERT_EQ(lines.size(), 1u);
  // Forgets any builds made while the lines were created, so the count below covers only the call
  // to provider().
  t.built_with.clear();
  auto provider = lines[0].provider();
  ASSERT_EQ(t.built_with.size(), 1u);
  // The provider must ask the very slot the line exposes; otherwise credentials provided through
  // the line would never reach its sessions.
  EXPECT_EQ(t.built_with[0], lines[0].slot);
  EXPECT_FALSE(provider->is_local());
  // The inner provider's failure comes back unchanged.
  transcription::SessionConfig refused;
  refused.languages = {"xx"};
  auto failed = provider->start_session(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), transcription::TranscriptionError::connection("refused"));
  // Two sessions of one line sum into its counter.
  auto first = provider->start_session({});
  ASSERT_TRUE(first);
  t.log->cloud_seconds = 2.0;
  // Reading the seconds through the metered session also brings the line's counter up to date,
  // here from 0 to 2.0.
  EXPECT_DOUBLE_EQ((*first)->cloud_seconds(), 2.0);
  ASSERT_TRUE((*first)->push_audio(transcription::AudioSource::Mic, std::vector<float>(160), 0));
  EXPECT_EQ(t.log->pushes, 1);
  auto second = provider->start_session({});
  ASSERT_TRUE(second);
  t.log->cloud_seconds = 0.5;  // the second session's own count
  // Each session remembers its own last reading. The second starts from 0, so its 0.5 is added in
  // full and the line reaches 2.5; measured against the first session's 2.0, it would have added
  // nothing.
  EXPECT_DOUBLE_EQ((*second)->cloud_seconds(), 0.5);
  EXPECT_DOUBLE_EQ(lines[0].seconds->seconds(), 2.5);
}

TEST(MeteredSession, AddsOnlyIncreasesOfTheInnerCloudSeconds) {
  auto log = std::make_shared<InnerLog>();
  auto counter = std::make_shared<LineSeconds>();
  MeteredSession session(std::make_unique<InnerSession>(log), counter);
  struct Step {
    double inner;
    double counter_after;
  };
  // The counter follows the highest reading so far. The repeated 1.0, the drop to 0.4 and the NaN
  // add nothing, and 2.5 then adds 1.5. Had the drop lowered the baseline to 0.4, the last step
  // would add 2.1 and end at 3.1.
  for (const Step& s : {Step{1.0, 1.0}, Step{1.0, 1.0}, Step{0.4, 1.0}, Step{std::nan(""), 1.0}, Step{2.5, 2.5}}) {
    log->cloud_seconds = s.inner;
    const double got = session.cloud_seconds();
    // NaN never compares equal to itself, so the returned value can be checked only for the other
    // steps.
    if (!std::isnan(s.inner)) {
      EXPECT_DOUBLE_EQ(got, s.inner);
    }
    EXPECT_DOUBLE_EQ(counter->seconds(), s.counter_after) << s.inner;
  }
  // The finish syncs first, then finishes the vendor session.
  log->cloud_seconds = 4.0;
  // No reading is taken after the inner seconds rise to 4.0, so the last 1.5 can reach the counter
  // only through finish itself. The move is required because finish consumes the session.
  auto totals = std::move(session).finish();
  ASSERT_TRUE(totals);
  EXPECT_EQ(log->finished, 1);
  EXPECT_DOUBLE_EQ(counter->seconds(), 4.0);
}

// Each vendor gets a fresh counter that the test feeds directly, so no session or slot is
// involved.
std::vector<UsageLine> usage_lines(const std::vector<std::string>& vendors) {
  std::vector<UsageLine> out;
  for (const auto& v : vendors) out.push_back({v, std::make_shared<LineSeconds>()});
  return out;
}

TEST(CloudUsage, SecondsBelowHalfASecondStayOwed) {
  auto lines = usage_lines({"deepgram"});
  UsageReporterState state;
  // The start time is the first half of each report id and a running number is the second, hence
  // 77-1 below.
  state.started_us = 77;
  std::vector<CloudUsage> got;
  auto record = [&](const CloudUsage& u) { got.push_back(u); };
  lines[0].seconds->add(0.3);
  // 0.3 s is under the half second a report needs. It is neither sent nor lost: the next 0.3
  // brings the amount owed to 0.6, which is reported whole. The skipped pass uses up no number, so
  // the first id still ends in 1.
  report_cloud_usage(lines, state, record);
  EXPECT_TRUE(got.empty());
  lines[0].seconds->add(0.3);
  report_cloud_usage(lines, state, record);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].seconds, 0.6);
  EXPECT_EQ(got[0].provider, "deepgram");
  EXPECT_EQ(got[0].report_id, "77-1");
  // A sent report clears what the line owed, so a further pass without new seconds stays silent.
  report_cloud_usage(lines, state, record);
  EXPECT_EQ(got.size(), 1u);  // nothing new since
}

// Advances the manual clock as the reporter sleeps, and runs the test's
// script at each step.
class ScriptedSleeper final : public Sleeper {
 public:
  ScriptedSleeper(ManualClock& clock, std::function<void(std::chrono::nanoseconds)> at)
      : clock_(clock), at_(std::move(at)) {}
  // No real time passes. The clock moves before the script runs, so the script sees the new time,
  // and it is given the total slept so far, not the length of this step.
  void sleep_for(std::chrono::nanoseconds d) override {
    clock_.advance(d);
    elapsed_ += d;
    at_(elapsed_);
  }

 private:
  ManualClock& clock_;
  std::function<void(std::chrono::nanoseconds)> at_;
  std::chrono::nanoseconds elapsed_{0};
};

TEST(CloudUsage, AStopFiveSecondsInStillGivesOneFinalEventPerLine) {
  ManualClock clock;
  // The wall time in microseconds becomes the prefix of the report ids, 1700000000123456.
  clock.set_wall(WallTime(std::chrono::microseconds(1'700'000'000'123'456)));
  auto lines = usage_lines({"deepgram", "openai", "gemini"});
  lines[0].seconds->add(0.7);
  lines[1].seconds->add(0.2);
  lines[2].seconds->add(3.0);
  std::atomic<bool> stop{false};
  ScriptedSleeper sleeper(clock, [&](std::chrono::nanoseconds t) {
    // The stop comes well before the first 30 s period ends, so both reports below come from the
    // final pass made on the way out.
    if (t >= 5s) stop = true;
  });
  std::vector<CloudUsage> got;
  cloud_usage_thread(lines, 30s, [&](const CloudUsage& u) { got.push_back(u); }, stop, clock, sleeper);
  // The 0.2 s of openai is below the half second, even on the final pass, so three lines give two
  // events. Numbers are used only for events sent, which is why gemini gets 2.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].provider, "deepgram");
  EXPECT_DOUBLE_EQ(got[0].seconds, 0.7);
  EXPECT_EQ(got[0].report_id, "1700000000123456-1");
  EXPECT_EQ(got[1].provider, "gemini");
  EXPECT_EQ(got[1].report_id, "1700000000123456-2");
}

TEST(CloudUsage, ReportIdsCountAcrossLinesAndPeriods) {
  ManualClock clock;
  clock.set_wall(WallTime(std::chrono::seconds(42)));
  auto lines = usage_lines({"deepgram", "openai"});
  std::atomic<bool> stop{false};
  ScriptedSleeper sleeper(clock, [&](std::chrono::nanoseconds t) {
    // One second each just before each 30 s pass; the stop after the second.
    if (t == 29'900ms || t == 59'900ms) {
      // The comparison above is exact, so the reporter's sleeps have to land on 29.9 s and 59.9 s.
      // Both lines then owe seconds when the passes at 30 s and 60 s come.
      lines[0].seconds->add(1.0);
      lines[1].seconds->add(2.0);
    }
    // By 61 s both passes have reported everything, so the final pass has nothing to send and the
    // ids end at 4.
    if (t >= 61s) stop = true;
  });
  std::vector<CloudUsage> got;
  cloud_usage_thread(lines, 30s, [&](const CloudUsage& u) { got.push_back(u); }, stop, clock, sleeper);
  std::vector<std::string> ids;
  for (const auto& u : got) ids.push_back(u.report_id + " " + u.provider);
  // One number runs through all lines and periods instead of restarting for each. The wall time of
  // 42 s gives the prefix 42000000.
  EXPECT_EQ(ids, (std::vector<std::string>{"42000000-1 deepgram", "42000000-2 openai", "42000000-3 deepgram",
                                           "42000000-4 openai"}));
  for (const auto& u : got) EXPECT_DOUBLE_EQ(u.seconds, u.provider == "deepgram" ? 1.0 : 2.0);
}

TEST(CloudUsage, AStoppedSessionReportsOnceAtStart) {
  auto lines = usage_lines({"deepgram"});
  lines[0].seconds->add(0.5);
  // With the flag set beforehand the reporter skips its sleeps and goes straight to the final
  // pass. Exactly 0.5 s is enough for a report.
  std::atomic<bool> stop{true};
  ManualClock clock;
  int sleeps = 0;
  ScriptedSleeper sleeper(clock, [&](std::chrono::nanoseconds) { ++sleeps; });
  std::vector<CloudUsage> got;
  cloud_usage_thread(lines, 30s, [&](const CloudUsage& u) { got.push_back(u); }, stop, clock, sleeper);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(sleeps, 0);
}

TEST(CloudUsage, EventsCarryThePayloadAndAFailedEmitIsAnOptInLine) {
  auto emitter = std::make_shared<RecordingEmitter>();
  // The callback is made once and used for every emit below, including those under changed
  // diagnostics settings, so the setting has to be read when an emit fails.
  auto report = emit_cloud_usage(emitter);
  report(CloudUsage{"9-1", "openai", 0.6});
  ASSERT_EQ(emitter->events().size(), 1u);
  EXPECT_EQ(emitter->events()[0].first, "transcript-cloud-usage-event");
  EXPECT_EQ(emitter->events()[0].second, R"({"reportId":"9-1","seconds":0.6,"provider":"openai"})");

  // From here each emit returns this failure, which the report callback has no way to pass on to
  // its caller.
  emitter->failure_ = "window gone";
  for (const char* diagnostics : {"1", "0"}) {
    bv::testing::ScopedEnv diag("BRISVANDER_DIAGNOSTICS", diagnostics);
    ::testing::internal::CaptureStderr();
    report(CloudUsage{"9-2", "openai", 1.0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(diagnostics) == "1" ? "[TB-10] window gone\n" : "");
  }
  // A failed token request is dropped without a line.
  bv::testing::ScopedEnv diag("BRISVANDER_DIAGNOSTICS", "1");
  ::testing::internal::CaptureStderr();
  // The function returns the request callback, which is called at once. Diagnostics are on, so the
  // empty output shows that this failure has no opt-in line.
  emit_cloud_token_request(emitter, "openai")();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
