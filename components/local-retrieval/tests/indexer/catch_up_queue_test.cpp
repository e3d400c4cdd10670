// The queue of watched changes between rescans: the path limit, held takes,
// work put back after a failed model load, and catch-up requests.
#include <gtest/gtest.h>

#include "local-retrieval/indexer/catch_up.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using Kind = CatchUpWork::Kind;

// Three instants in rising order, the first one apart from the default Instant, so a first arrival
// that was left unset cannot pass for t0.
const Instant t0 = Instant{} + 1s;
const Instant t1 = t0 + 1s;
const Instant t2 = t0 + 2s;

// The names are all different, so n of them stay n paths even where repeated paths are merged.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("f" + std::to_string(i) + ".txt");
  return out;
}

TEST(CatchUpQueue, MorePathsThanTheLimitTurnIntoOneWholeFolderRun) {
  for (const std::size_t n : {CATCH_UP_MAX_PATHS, CATCH_UP_MAX_PATHS + 1}) {
    CatchUpQueue q;
    auto work = catch_up_take_due(q, numbered(n), false, t0);
    ASSERT_TRUE(work);
    // The limit itself still fits: exactly CATCH_UP_MAX_PATHS paths are taken one by one, and one
    // more turns them into a run over the whole folder.
    EXPECT_EQ(work->kind, n > CATCH_UP_MAX_PATHS ? Kind::WholeFolder : Kind::Paths) << n;
    EXPECT_EQ(work->first_arrival, t0);
    EXPECT_TRUE(q.pending.empty());
    EXPECT_FALSE(q.whole_folder);
  }
  // Arrivals spread over several rounds count together.
  CatchUpQueue q;
  // With true as the third argument the take is held: it returns nothing, and the arrivals stay in
  // the queue.
  EXPECT_FALSE(catch_up_take_due(q, numbered(3000), true, t0));
  EXPECT_FALSE(catch_up_take_due(q, numbered(6000), true, t1));
  EXPECT_TRUE(q.whole_folder);
  // Once the whole folder is due a single path adds nothing, so it is not kept.
  EXPECT_FALSE(catch_up_take_due(q, {"late.txt"}, true, t2));
  EXPECT_TRUE(q.pending.empty());
  EXPECT_EQ(catch_up_take_due(q, {}, false, t2), (CatchUpWork{Kind::WholeFolder, {}, t0}));
}

TEST(CatchUpQueue, HeldTakeKeepsThePathsAndTheFirstArrival) {
  CatchUpQueue q;
  EXPECT_FALSE(catch_up_take_due(q, {"b.txt", "a.txt"}, true, t0));
  EXPECT_FALSE(catch_up_take_due(q, {"c.txt"}, true, t1));
  // The paths come out sorted, and a.txt, which arrived twice, is listed once. The time is that of
  // the oldest arrival, not of the take.
  EXPECT_EQ(catch_up_take_due(q, {"a.txt"}, false, t2), (CatchUpWork{Kind::Paths, {"a.txt", "b.txt", "c.txt"}, t0}));
  EXPECT_FALSE(catch_up_take_due(q, {}, false, t2));
  EXPECT_FALSE(q.first_arrival);
}

TEST(CatchUpQueue, WorkPutBackIsTakenAgainMergedWithLaterArrivals) {
  CatchUpQueue q;
  auto work = catch_up_take_due(q, {"a.txt"}, false, t0);
  ASSERT_TRUE(work);
  // The work goes back with its own first arrival, so the next take reports t0 and not the later
  // t2.
  catch_up_add_paths(q, *work, work->first_arrival);
  EXPECT_EQ(catch_up_take_due(q, {"b.txt"}, false, t2), (CatchUpWork{Kind::Paths, {"a.txt", "b.txt"}, t0}));

  // Each kind of work goes back as itself.
  catch_up_add_paths(q, CatchUpWork{Kind::CatchUp, {}, t1}, t1);
  // A catch-up looks at the folder itself, so c.txt is dropped from the queue and not listed in
  // the work.
  EXPECT_EQ(catch_up_take_due(q, {"c.txt"}, false, t2), (CatchUpWork{Kind::CatchUp, {}, t1}));
  EXPECT_TRUE(q.pending.empty());
  catch_up_add_paths(q, CatchUpWork{Kind::WholeFolder, {}, t1}, t1);
  EXPECT_EQ(catch_up_take_due(q, {"d.txt"}, false, t2), (CatchUpWork{Kind::WholeFolder, {}, t1}));
  catch_up_add_paths(q, CatchUpWork{Kind::Paths, numbered(CATCH_UP_MAX_PATHS + 1), t1}, t1);
  // The limit holds for paths that are put back too, not only for new arrivals.
  EXPECT_TRUE(q.whole_folder);
}

TEST(CatchUpQueue, EventWithNoPathsGivesACatchUpThatTakesThePendingPathsAlong) {
  CatchUpQueue q;
  catch_up_note_event(q, t0);
  EXPECT_EQ(catch_up_take_due(q, {}, false, t1), (CatchUpWork{Kind::CatchUp, {}, t0}));
  EXPECT_FALSE(catch_up_take_due(q, {}, false, t1));

  catch_up_take_due(q, {"a.txt"}, true, t0);
  catch_up_note_event(q, t1);
  // The path came at t0 and the event at t1. One catch-up covers both and keeps the earlier time.
  EXPECT_EQ(catch_up_take_due(q, {}, false, t2), (CatchUpWork{Kind::CatchUp, {}, t0}));
  EXPECT_TRUE(q.pending.empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
