// The bounded look at a kept folder's root: a root that stops answering
// reads as unavailable, and is not looked at again until the look that is
// out comes back.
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

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
