// The bounded look at a kept folder's root: a root that stops answering
// reads as unavailable, and is not looked at again until the look that is
// out comes back; a drive below it that stops answering costs only itself;
// where automounters make and remove a drive's directory.
#include <memory>

#include "local-retrieval/indexer/root_probe.hpp"
#include "test-support/held_call.hpp"
#include "test-support/poll.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RootProbe, ARootThatDoesNotAnswerReadsAsUnavailableAndIsNotLookedAtAgainUntilItAnswers) {
  const bv::testing::TempDir temp("bv-root-probe");
  const fs::path root = temp.path();
  auto held = std::make_shared<bv::testing::HeldCall>();
  const RootFactsReader hung = [held](const fs::path& r) {
    held->pass();
    return read_root_facts(r);
  };
  const RootFactsReader answers = [](const fs::path& r) { return read_root_facts(r); };

  const RootProbe first = probe_root(root, {}, hung, 100ms);
  EXPECT_FALSE(first.answered);
  EXPECT_TRUE(first.unavailable(std::nullopt));
  ASSERT_TRUE(held->wait_held(60s));
  // While that look is out, a root that would answer at once is not asked:
  // one thread waits on a hung drive, however often it is checked.
  const RootProbe again = probe_root(root, {}, answers, 60s);
  EXPECT_FALSE(again.answered);

  // The drive answers again, and so does the root once that look is back.
  ASSERT_TRUE(held->open(60s));
  EXPECT_TRUE(bv::testing::poll_until([&] { return probe_root(root, {}, answers, 60s).answered; },
                                      std::chrono::steady_clock::now() + 60s));
  const RootProbe back = probe_root(root, {}, answers, 60s);
  EXPECT_FALSE(back.unavailable(std::nullopt));
  ASSERT_TRUE(back.facts.has_value());
  EXPECT_TRUE(back.facts->empty);
}

TEST(RootProbe, ADriveThatDoesNotAnswerHoldsUpNeitherTheRootNorTheOtherDrives) {
  const bv::testing::TempDir temp("bv-root-probe");
  const fs::path root = temp.path();
  fs::create_directories(root / "hung");
  fs::create_directories(root / "empty");
  auto held = std::make_shared<bv::testing::HeldCall>();
  const MountStateReader hangs_on_one = [held](const fs::path& dir) {
    if (dir.filename() == "hung") held->pass();
    return indexer_mount_state(dir);
  };
  const std::vector<std::string> mounts{"hung", "empty"};
  const RootProbe first = probe_root(root, mounts, read_root_facts, 200ms, hangs_on_one);
  EXPECT_TRUE(first.answered);
  EXPECT_FALSE(first.unavailable(std::nullopt));
  EXPECT_EQ(first.mounts, (std::vector<MountState>{MountState::NotAnswering, MountState::Away}));
  ASSERT_TRUE(held->wait_held(60s));
  // While its look is out, the drive is not asked again, and the rest answer.
  const RootProbe again = probe_root(root, mounts, read_root_facts, 60s, hangs_on_one);
  EXPECT_TRUE(again.answered);
  EXPECT_EQ(again.mounts, (std::vector<MountState>{MountState::NotAnswering, MountState::Away}));
  ASSERT_TRUE(held->open(60s));
  EXPECT_TRUE(bv::testing::poll_until(
      [&] { return probe_root(root, mounts, read_root_facts, 60s, hangs_on_one).mounts[0] == MountState::Away; },
      std::chrono::steady_clock::now() + 60s));
}

TEST(RootProbe, AutomountersPlacesAreTheDirectoriesBelowMediaAndRunMedia) {
  struct Case {
    const char* dir;
    bool automounted;
  };
  for (const auto& c : {Case{"/media/alice/USB", true}, Case{"/run/media/alice/USB", true}, Case{"/media/USB", true},
                        Case{"/media/alice/USB/inner", true}, Case{"/media", false}, Case{"/run/media", false},
                        Case{"/mediax/alice", false}, Case{"/home/alice/media/USB", false},
                        Case{"/run/user/1000/USB", false}, Case{"media/alice", false}}) {
    EXPECT_EQ(automount_place(c.dir), c.automounted) << c.dir;
  }
  // Gone from such a place it is away, as the automounter leaves it; gone
  // from anywhere else the user removed it.
  EXPECT_EQ(indexer_mount_state("/media/no-such-drive-here"), MountState::Away);
  const bv::testing::TempDir temp("bv-root-probe");
  EXPECT_EQ(indexer_mount_state(temp.path() / "no-such-drive-here"), MountState::Gone);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
