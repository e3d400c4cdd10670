// Model slots on a manual clock: quick reloads, shared loads, eviction of
// models nobody holds, load statistics, failed loads and a poisoned slot.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "local-retrieval/idle_cache/idle_cache.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// The fixture's loader puts the running number of the load into id, so an id of 2 tells a test
// that the handle came from the second load.
struct FakeModel {
  int id = 0;
};

// Each test gets its own clock, slot and load counter. Tests reach the slot through get(), which
// passes it a counting loader, and move time by hand on clock_. The gap between an eviction and
// the next load is thus exactly what the test says, however slow the machine is.
class IdleCacheTest : public ::testing::Test {
 protected:
  // A loader that counts its runs and takes `load_time` on the manual clock.
  auto loader(std::chrono::nanoseconds load_time = 0ns) {
    return [this, load_time]() -> Result<FakeModel> {
      // The load takes its time here, between the slot's two looks at the clock; no real time
      // passes.
      clock_.advance(load_time);
      // The counter goes up before it is copied, so the first model has id 1.
      return FakeModel{++loads_};
    };
  }
  IdleCache<FakeModel>::Handle get(std::chrono::nanoseconds load_time = 0ns) {
    // The check is an EXPECT because an ASSERT returns without a value and would not compile in a
    // function that returns a handle. A failed load is reported and gives a null handle.
    auto got = slot_.get_or_load(loader(load_time));
    EXPECT_TRUE(got.has_value());
    return got ? *got : nullptr;
  }

  ManualClock clock_;
  // The slot is built from clock_, so clock_ has to stay declared above it: members are
  // initialised in the order of their declaration.
  IdleCache<FakeModel> slot_{clock_};
  int loads_ = 0;
};

// The window is open at its far end: a load 59 s after the eviction counts as a quick reload, one
// at exactly 60 s does not. A first load has no eviction before it and counts as none.
TEST_F(IdleCacheTest, QuickReloadsCountLoadsWithinSixtySecondsOfAnEviction) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> evicted_before;  // none: never evicted
    std::uint32_t quick_reloads;
  };
  for (const Case& c : {Case{"first load", std::nullopt, 0}, Case{"59 s after", 59s, 1}, Case{"60 s after", 60s, 0},
                        Case{"61 s after", 61s, 0}}) {
    // A clock and a slot of its own for each case, so that no eviction of an earlier case can
    // count here.
    ManualClock clock;
    IdleCache<FakeModel> slot(clock);
    auto load = [] { return Result<FakeModel>(FakeModel{1}); };
    if (c.evicted_before) {
      ASSERT_TRUE(slot.get_or_load(load).has_value());
      // Taking the statistics resets them, so the read at the end covers only the load under test.
      slot.take_load_stats();
      // An idle time of zero evicts at once, and nobody holds the model: the handle from the load
      // above was a temporary and is already gone.
      slot.evict_if_idle(0ns);
      ASSERT_FALSE(slot.is_loaded());
      clock.advance(*c.evicted_before);
    }
    ASSERT_TRUE(slot.get_or_load(load).has_value());
    EXPECT_EQ(slot.take_load_stats().quick_reloads, c.quick_reloads) << c.name;
  }
}

TEST_F(IdleCacheTest, AnEvictionIsCountedOnlyByTheNextLoad) {
  get();
  slot_.evict_if_idle(0ns);
  clock_.advance(10s);
  get();
  get();  // resident: no load, no second count
  // The second eviction gives the third load something to count. It comes 59 s later, still inside
  // the window.
  slot_.evict_if_idle(0ns);
  clock_.advance(59s);
  get();
  // Load 2 came 10 s after the first eviction and load 3 came 59 s after the second, which makes
  // two quick reloads in three loads. The get of the resident model adds to neither number.
  EXPECT_EQ(slot_.take_load_stats().quick_reloads, 2u);
  EXPECT_EQ(loads_, 3);
}

// The first thread is stopped inside its loader while the second asks for the same slot. The
// second has to wait and take the first one's model instead of running its own loader.
TEST_F(IdleCacheTest, TwoCallersOfAnEmptySlotShareOneLoad) {
  std::promise<void> loading, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto slow = [&]() -> Result<FakeModel> {
    ++runs;
    // Tells the test that the load is under way. A promise can be set once, so a second run of
    // this loader would throw here.
    loading.set_value();
    released.wait();
    return FakeModel{7};
  };
  IdleCache<FakeModel>::Handle first, second;
  std::thread a([&] { first = *slot_.get_or_load(slow); });
  // Without this wait thread b could reach the slot first and load the model with id 8.
  loading.get_future().wait();
  std::atomic<bool> b_started{false};
  std::thread b([&] {
    b_started = true;
    second = *slot_.get_or_load([&]() -> Result<FakeModel> {
      ++runs;
      return FakeModel{8};
    });
  });
  while (!b_started) std::this_thread::yield();
  // Gives the second caller time to reach the slot's lock while the first load runs.
  std::this_thread::sleep_for(50ms);
  // The first load can end only from here on, so the second call was started while the slot was
  // still empty.
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  ASSERT_NE(first, nullptr);
  // Handles compare by pointer: both callers hold the same object, not two equal models.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->id, 7);
}

TEST_F(IdleCacheTest, EvictionNeverDropsAModelACallerHolds) {
  auto held = get();
  // Even an idle time of zero does not evict while held points at the model.
  EXPECT_FALSE(slot_.evict_if_idle(0ns));
  EXPECT_TRUE(slot_.is_loaded());
  // Gives up the last handle outside the slot, after which the same call succeeds.
  held.reset();
  EXPECT_TRUE(slot_.evict_if_idle(0ns));
  EXPECT_FALSE(slot_.is_loaded());
  EXPECT_FALSE(slot_.evict_if_idle(0ns));  // nothing left to drop
  // The next get loads again.
  EXPECT_EQ(get()->id, 2);
}

TEST_F(IdleCacheTest, EvictionWaitsForTheIdleTimeSinceTheLastGet) {
  get();
  clock_.advance(200s);
  get();  // a get of a resident model is a use too
  clock_.advance(299s);
  // 499 s have passed since the load but only 299 s since the second get, and the second number is
  // the one that counts.
  EXPECT_FALSE(slot_.evict_if_idle(300s));
  EXPECT_TRUE(slot_.is_loaded());
  clock_.advance(1s);
  EXPECT_TRUE(slot_.evict_if_idle(300s));  // exactly the idle time counts
  EXPECT_FALSE(slot_.is_loaded());
}

TEST_F(IdleCacheTest, LoadStatsKeepTheLongestLoadAndResetWhenTaken) {
  get(1234ms);
  slot_.evict_if_idle(0ns);
  get(400ms);
  // The longest of 1234 ms and 400 ms is kept, not the latest or the sum. The second load came
  // right after an eviction, hence one quick reload.
  EXPECT_EQ(slot_.take_load_stats(), (LoadStats{1234, 1}));
  // With no load since the last take the longest time is empty, not zero, so it can be told from a
  // load of 0 ms.
  EXPECT_EQ(slot_.take_load_stats(), (LoadStats{std::nullopt, 0}));
  slot_.evict_if_idle(0ns);
  get(std::chrono::hours(24 * 60));  // longer than 4294967295 ms
  // 24 * 60 hours are 5184000000 ms, which does not fit 32 bits; the value stops at the largest
  // one instead of wrapping round.
  EXPECT_EQ(slot_.take_load_stats().longest_load_ms, 4294967295u);
}

TEST(WholeMilliseconds, RoundDownAndSaturate) {
  EXPECT_EQ(whole_milliseconds_saturated(0ns), 0u);
  EXPECT_EQ(whole_milliseconds_saturated(-5ms), 0u);
  // One nanosecond short of 2 ms is still 1 ms.
  EXPECT_EQ(whole_milliseconds_saturated(1999999ns), 1u);
  EXPECT_EQ(whole_milliseconds_saturated(2s + 5ms), 2005u);
  EXPECT_EQ(whole_milliseconds_saturated(std::chrono::milliseconds(4294967295LL)), 4294967295u);
  // One more than the largest 32-bit value; a plain cast would give 0.
  EXPECT_EQ(whole_milliseconds_saturated(std::chrono::milliseconds(4294967296LL)), 4294967295u);
}

TEST_F(IdleCacheTest, AFailedLoadLeavesTheSlotAndStatsAsTheyWere) {
  get(300ms);
  slot_.evict_if_idle(0ns);
  clock_.advance(30s);
  int failures = 0;
  auto failed = slot_.get_or_load([&]() -> Result<FakeModel> {
    ++failures;
    // The failed attempt takes 5 s, far longer than the 300 ms load before it, so it would show in
    // the statistics if it were counted.
    clock_.advance(5s);
    return fail("could not load local reranker model: bad file");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "could not load local reranker model: bad file");
  EXPECT_FALSE(slot_.is_loaded());
  // The next get tries again; the eviction still counts for it.
  EXPECT_EQ(get()->id, 2);
  EXPECT_EQ(failures, 1);
  // The successful load comes 30 s + 5 s = 35 s after the eviction, still within 60 s, so it is
  // the one quick reload. The longest load stays at 300 ms.
  EXPECT_EQ(slot_.take_load_stats(), (LoadStats{300, 1}));
}

// A loader may return a finished handle instead of a model. The slot then shares that object,
// which the comparison of pointers shows, and makes no copy.
TEST_F(IdleCacheTest, ALoaderGivingAHandleIsStoredAsItIs) {
  auto made = std::make_shared<const FakeModel>(FakeModel{42});
  auto got = slot_.get_or_load([&]() -> Result<IdleCache<FakeModel>::Handle> { return made; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, made);
}

TEST_F(IdleCacheTest, APanicDuringALoadPoisonsTheSlotForGood) {
  // The panic leaves get_or_load in the middle of a load and is caught out here, so the test goes
  // on with a slot whose load was broken off.
  auto panicked = catch_panic("test", [&] {
    (void)slot_.get_or_load([]() -> Result<FakeModel> { panic("loader broke"); });
  });
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().message, "loader broke");

  // Each public operation of the slot used in these tests is tried, since one that still answered
  // would be working on a state left half changed.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"get", [&] { (void)slot_.get_or_load(loader()); }},
      {"evict", [&] { slot_.evict_if_idle(0ns); }},
      {"stats", [&] { (void)slot_.take_load_stats(); }},
      {"residency", [&] { (void)slot_.is_loaded(); }},
  };
  for (const auto& [name, operation] : operations) {
    // The boundary catches it: the caller's unit of work ends, the process lives.
    auto result = catch_panic(name, operation);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().message, "idle-unload cache mutex poisoned") << name;
  }
  // The get in the list passed a counting loader. The count of 0 shows that the poisoned slot
  // refused before running it.
  EXPECT_EQ(loads_, 0);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
