// The idle unload: the limit chosen from the memory probe and the machine
// profile, the loop's period and its panic boundary, and the lazy embedder's
// poisoned slot.
#include "state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using local_retrieval::MachineProfile;
using local_retrieval::MemoryProbe;

constexpr std::uint64_t GIB16 = 17179869184ull;

TEST(IdleUnloadLimit, ComesFromTheMemoryNowAndTheMachineProfile) {
  struct Case {
    const char* name;
    bool low_now;
    MachineProfile profile;
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      {"strong machine", false, {8, GIB16, 0, false}, 300s},
      {"many cores, much memory", false, {32, 4 * GIB16, 0, false}, 300s},
      {"low memory now", true, {8, GIB16, 0, false}, 30s},
      {"low memory now on a weak machine", true, {2, GIB16 / 4, 0, true}, 30s},
      {"profile low on memory", false, {8, GIB16, 0, true}, 60s},
      {"seven processors", false, {7, GIB16, 0, false}, 60s},
      {"just under 16 GiB", false, {8, GIB16 - 1, 0, false}, 60s},
  };
  for (const Case& c : cases) {
    MemoryProbe memory{GIB16, c.low_now ? 1u : GIB16, c.low_now};
    EXPECT_EQ(idle_unload_limit(memory, c.profile), c.limit) << c.name;
  }
}

// Ends the loop on its third pause, the way a broken sleeper would.
struct CountingSleeper final : Sleeper {
  std::vector<std::chrono::nanoseconds> pauses;
  void sleep_for(std::chrono::nanoseconds d) override {
    pauses.push_back(d);
    if (pauses.size() == 3) panic("sleeper stops the test loop");
  }
};

class IdleUnloadTest : public RetrievalStateTest {
 protected:
  IdleUnloadTest() {
    previous_ = set_crash_recorder([this](const PanicInfo& info) {
      std::lock_guard l(panic_mutex_);
      panics_.push_back(info);
    });
  }
  ~IdleUnloadTest() override { set_crash_recorder(std::move(previous_)); }
  std::vector<PanicInfo> panics() {
    std::lock_guard l(panic_mutex_);
    return panics_;
  }

  CrashRecorder previous_;
  std::mutex panic_mutex_;
  std::vector<PanicInfo> panics_;
};

TEST_F(IdleUnloadTest, TheLoopPassesEveryTenSecondsAndAsksWhetherALiveSessionRunsEachTime) {
  CountingSleeper sleeper;
  std::atomic<int> asked{0};
  IdleUnloadInputs inputs;
  inputs.live_session_runs = [&] {
    ++asked;
    return true;
  };
  inputs.probe_memory = [] { return MemoryProbe{}; };
  spawn_idle_unload(state_, inputs, sleeper).join();
  EXPECT_EQ(sleeper.pauses, (std::vector<std::chrono::nanoseconds>(3, 10s)));
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(panics().size(), 1u);
  EXPECT_EQ(panics()[0].unit, "dense_cache_idle_unload");
}

TEST_F(IdleUnloadTest, APoisonedSlotEndsTheThreadAndNotTheProcess) {
  (void)catch_panic("test", [&] {
    (void)state_->embedder.get_or_load([]() -> Result<inference::Embedder> { panic("load broke"); });
  });
  CountingSleeper sleeper;
  IdleUnloadInputs inputs;
  inputs.live_session_runs = [] { return false; };
  inputs.probe_memory = [] { return MemoryProbe{}; };
  spawn_idle_unload(state_, inputs, sleeper).join();
  EXPECT_EQ(sleeper.pauses.size(), 1u);
  const auto recorded = panics();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].message, "idle-unload cache mutex poisoned");
}

TEST_F(IdleUnloadTest, APoisonedLazyEmbedderSlotAnswersItsName) {
  int runs = 0;
  EmbedderProvider provider = lazy_embedder_slot([&]() -> Result<EmbedderHandle> {
    if (++runs == 1) return fail("the first load failed");
    panic("load broke");
  });
  EXPECT_EQ(provider().error(), "the first load failed");  // returned unchanged, tried again next time
  EXPECT_FALSE(catch_panic("test", [&] { (void)provider(); }).has_value());
  EXPECT_EQ(provider().error(), "embedder slot poisoned");
  EXPECT_EQ(runs, 2);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
