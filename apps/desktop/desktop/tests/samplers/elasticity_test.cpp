// The memory elasticity watcher: levels of available memory, the smoothed
// slope and its projection, rising at once and stepping down one level a
// minute, the shed flag, and the return to idle when the live session ends.
#include <deque>
#include <limits>

#include "samplers_support.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using records::MemoryElasticityPayload;
using testing::EventLog;
using testing::TurnSleeper;

TEST(ElasticityLevels, ThresholdsAndStepDownValues) {
  const struct {
    std::uint64_t mib;
    std::uint8_t level;
  } levels[] = {{100000, 0}, {1536, 0}, {1535, 1}, {1024, 1}, {1023, 2}, {800, 2}, {799, 3},
                {600, 3},    {599, 4},  {400, 4},  {399, 5},  {150, 5},  {149, 6}, {0, 6}};
  for (const auto& c : levels) EXPECT_EQ(elasticity_level_of(c.mib * kMiB), c.level) << c.mib << " MiB";
  EXPECT_EQ(elasticity_level_of(std::numeric_limits<std::uint64_t>::max()), 0);
  const std::optional<std::uint64_t> step_down[] = {std::nullopt, 1786, 1274, 1050, 850, 650, 400};
  for (std::uint8_t level = 0; level <= 6; ++level)
    EXPECT_EQ(step_down_bytes(level), step_down[level] ? std::optional(*step_down[level] * kMiB) : std::nullopt)
        << int(level);
}

// One turn from a given state: (available, slope, level, time since the
// last change) -> (new level, event, shed write).
TEST(ElasticityWatcher, OneTurnFromAGivenState) {
  constexpr auto kNow = 1000s;
  const struct {
    std::string_view name;
    std::uint64_t available_mib;
    double slope_mib_per_s;
    std::uint8_t level;
    std::optional<std::chrono::seconds> since_change;
    std::uint8_t new_level;
    bool event;
    std::optional<bool> shed_write;
  } cases[] = {
      {"falling fast: the projection and the next level agree on 2", 1100, -50, 0, std::nullopt, 2, true, true},
      {"a projection below 150 MiB rises one level ahead only", 1600, -300, 0, std::nullopt, 1, true, std::nullopt},
      {"steady memory rises to its own level", 700, 0, 1, 10s, 3, true, true},
      {"rising is at once, however recent the last change", 500, 0, 2, 0s, 4, true, std::nullopt},
      {"rising memory never lifts the level", 1000, 200, 3, 600s, 3, false, std::nullopt},
      {"level 3 at 1000 MiB is below its step-down value", 1000, 0, 3, 3600s, 3, false, std::nullopt},
      {"level 3 at 1060 MiB waits for 60 s", 1060, 0, 3, 59s, 3, false, std::nullopt},
      {"level 3 at 1060 MiB steps down after 60 s", 1060, 0, 3, 60s, 2, true, std::nullopt},
      {"a step down is one level even with plenty free", 4000, 0, 5, 60s, 4, true, std::nullopt},
      {"from 2 to 1 the models are no longer shed", 1274, 0, 2, 120s, 1, true, false},
      {"level 2 one MiB short of its step-down value", 1273, 0, 2, 120s, 2, false, std::nullopt},
      {"level 1 back to 0", 1786, 0, 1, 60s, 0, true, std::nullopt},
      {"no memory at all", 0, -1e12, 0, std::nullopt, 6, true, true},
      {"level 5 with none left goes to 6", 0, 0, 5, 1s, 6, true, std::nullopt},
  };
  for (const auto& c : cases) {
    ElasticityWatcher watcher;
    watcher.level = c.level;
    watcher.shed = c.level >= 2;
    watcher.slope = c.slope_mib_per_s * kMiB;
    if (c.since_change) watcher.changed_at = kNow - *c.since_change;
    const ElasticityStep step = watcher.watch(kNow, c.available_mib * kMiB);
    EXPECT_EQ(watcher.level, c.new_level) << c.name;
    EXPECT_EQ(step.event.has_value(), c.event) << c.name;
    EXPECT_EQ(step.write_shed, c.shed_write) << c.name;
    EXPECT_EQ(step.shed_models, c.shed_write.value_or(false)) << c.name;
    EXPECT_EQ(watcher.shed, c.new_level >= 2) << c.name;
    if (!c.event) {
      EXPECT_FALSE(step.store_level) << c.name;
      continue;
    }
    EXPECT_EQ(step.store_level, c.new_level) << c.name;
    EXPECT_EQ(watcher.changed_at, std::optional<std::chrono::nanoseconds>(kNow)) << c.name;
    const MemoryElasticityPayload& e = *step.event;
    EXPECT_EQ(e.level, c.new_level) << c.name;
    EXPECT_EQ(e.previous_level, c.level) << c.name;
    EXPECT_EQ(e.available_bytes, c.available_mib * kMiB) << c.name;
    EXPECT_EQ(e.reranker_shed, c.new_level >= 2) << c.name;
  }
}

TEST(ElasticityWatcher, FallingFromLevel5To0TakesFiveStepsOfAMinute) {
  ElasticityWatcher watcher;
  watcher.level = 5;
  watcher.shed = true;
  watcher.changed_at = 0s;
  std::vector<std::pair<std::chrono::seconds, std::uint8_t>> changes;
  for (auto t = 2s; t <= 400s; t += 2s)
    if (auto step = watcher.watch(t, 3000 * kMiB); step.event) {
      changes.emplace_back(t, step.event->level);
      EXPECT_EQ(step.write_shed.has_value(), step.event->level == 1) << t.count();
    }
  const std::vector<std::pair<std::chrono::seconds, std::uint8_t>> expected = {
      {60s, 4}, {120s, 3}, {180s, 2}, {240s, 1}, {300s, 0}};
  EXPECT_EQ(changes, expected);
  EXPECT_FALSE(watcher.shed);
}

TEST(ElasticityWatcher, TheSlopeIsSmoothedAndABackwardsClockLeavesIt) {
  ElasticityWatcher watcher;
  (void)watcher.watch(10s, 3000 * kMiB);
  EXPECT_EQ(watcher.slope, 0);
  (void)watcher.watch(12s, 2900 * kMiB);  // -50 MiB/s over 2 s
  EXPECT_DOUBLE_EQ(watcher.slope, 0.3 * -50 * kMiB);
  const double before = watcher.slope;
  (void)watcher.watch(11s, 100 * kMiB);  // earlier than the previous sample
  EXPECT_EQ(watcher.slope, before);
  EXPECT_EQ(watcher.previous->at, 11s);
  (void)watcher.watch(11s, 5000 * kMiB);  // no time at all
  EXPECT_EQ(watcher.slope, before);
  (void)watcher.watch(13s, 5000 * kMiB);  // flat over 2 s
  EXPECT_DOUBLE_EQ(watcher.slope, 0.7 * before);
  // A change noted later than a backwards clock's now counts as just made.
  ElasticityWatcher stepped;
  stepped.level = 1;
  stepped.changed_at = 500s;
  EXPECT_FALSE(stepped.watch(100s, 4000 * kMiB).event);
}

// The loop over scripted turns: (live session, available MiB) each. What
// the shared level and shed flag held as each turn began is noted.
class ElasticityLoop : public ::testing::Test {
 protected:
  void run(std::deque<std::pair<bool, std::uint64_t>> turns) {
    std::atomic<bool> stop{false};
    TurnSleeper sleeper(clock_, stop, static_cast<int>(turns.size()));
    std::pair<bool, std::uint64_t> current;
    ElasticityInputs inputs;
    inputs.live_session_active = [&] {
      seen_.emplace_back(level_.level.load(), retrieval_->models_shed.load());
      current = turns.front();
      turns.pop_front();
      return current.first;
    };
    inputs.available_bytes = [&] { return current.second * kMiB; };
    update_memory_elasticity(stop, kElasticityPeriod, clock_.now(), clock_, sleeper, level_, *retrieval_, inputs,
                             log_.emitter());
    EXPECT_TRUE(turns.empty());
  }

  testing::TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<RetrievalState> retrieval_ = testing::empty_retrieval_state(dir_.path(), clock_);
  ElasticityLevel level_;
  EventLog log_;
  std::vector<std::pair<std::uint8_t, bool>> seen_;
};

TEST_F(ElasticityLoop, EndingTheSessionAtLevel4GivesLevel0AndClearsTheShedFlagSilently) {
  ASSERT_TRUE(retrieval_);
  run({{true, 500}, {false, 500}, {false, 500}});
  const std::vector<std::pair<std::uint8_t, bool>> seen = {{0, false}, {4, true}, {0, false}};
  EXPECT_EQ(seen_, seen);
  EXPECT_EQ(level_.level, 0);
  EXPECT_FALSE(retrieval_->models_shed);
  ASSERT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(log_.events[0].event, "memory-elasticity-event");
  EXPECT_EQ(log_.events[0].text, R"({"level":4,"previousLevel":0,"availableBytes":524288000,"rerankerShed":true})");
}

TEST_F(ElasticityLoop, IdleTurnsLeaveAShedFlagTheWatcherDidNotSet) {
  ASSERT_TRUE(retrieval_);
  retrieval_->models_shed = true;
  level_.level = 3;
  run({{false, 100}, {true, 3000}, {false, 3000}});
  EXPECT_TRUE(retrieval_->models_shed);
  EXPECT_EQ(level_.level, 0);
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(ElasticityLoop, ANewSessionStartsWithoutTheLastSessionsSlope) {
  ASSERT_TRUE(retrieval_);
  // Memory falling at 15 MiB/s when the first session ends; carried over,
  // that slope would project 1600 MiB below 1536 MiB and raise the level.
  run({{true, 3000}, {true, 2900}, {false, 0}, {true, 1600}});
  EXPECT_TRUE(log_.events.empty());
  EXPECT_EQ(level_.level, 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
