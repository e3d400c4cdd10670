// The progress payload, the pause pair of a run that waits for a live
// session, the batch timing, the launch catch-up's diagnostic lines, the
// catch-up clock, and the status pieces of a first run.
#include "folder_fixture.hpp"
#include "records/writer.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;
using Kind = lr::CatchUpOutcome::Kind;

TEST(FolderIndexProgressTest, PercentFollowsBytesAndSecondsLeftRound) {
  const struct {
    lr::IndexProgress progress;
    std::uint8_t percent;
    std::uint64_t seconds_left;
  } cases[] = {
      {{1, 3, 1, 3, 2.5}, 33, 3},
      {{1, 3, 1, 3, -1.0}, 33, 0},
      {{2, 2, 0, 0, 0.4}, 100, 0},  // files of 0 bytes
      {{1, 2, 5, 10, std::nan("")}, 50, 0},
      {{1, 2, 10, 10, 1e300}, 100, std::numeric_limits<std::uint64_t>::max()},
      {{1, 2, 3, 10, 1.5}, 30, 2},
  };
  for (const auto& c : cases) {
    const auto payload = folder_index_progress("src", c.progress);
    EXPECT_EQ(payload.source_id, "src");
    EXPECT_EQ(payload.files_done, c.progress.files_done);
    EXPECT_EQ(payload.files_total, c.progress.files_total);
    EXPECT_EQ(payload.percent, c.percent) << c.progress.bytes_done << "/" << c.progress.bytes_total;
    EXPECT_EQ(payload.seconds_left, c.seconds_left) << c.progress.seconds_left;
  }
}

TEST(CatchUpLinesTest, EachOutcomeWritesItsLines) {
  lr::CatchUpOutcome reindexed{"a", Kind::Reindexed, {}, {}, {}};
  reindexed.stats.files_indexed = 4;
  reindexed.stats.failed.push_back({"x", "bad"});
  lr::CatchUpOutcome quiet{"b", Kind::CaughtUp, {}, {}, {}};
  lr::CatchUpOutcome caught{"c", Kind::CaughtUp, {}, {}, std::string("too many watches")};
  caught.stats.files_removed = 2;
  const struct {
    lr::CatchUpOutcome outcome;
    std::string lines;
  } cases[] = {
      {reindexed, "[LI-04] a " + lr::indexer_pipeline_version() + " 4 1\n"},
      {quiet, ""},
      {caught, "[LI-05] c 0 2 0\n[LI-01] c too many watches\n"},
      {{"d", Kind::RootMissing, {}, {}, {}}, "[LI-06] d\n"},
      {{"e", Kind::Failed, {}, "disk full", {}}, "[LI-07] e disk full\n"},
      {{"f", Kind::Revoked, {}, {}, {}}, ""},
      {{"g", Kind::AlreadyWatched, {}, {}, {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catch_up_outcome_lines(c.outcome), c.lines) << c.outcome.source_id;
}

TEST(CatchUpClockTest, AWallClockJumpIsAWakeAndSixHoursArePeriodic) {
  ManualClock clock;
  CatchUpClock state = catch_up_clock_start(clock.now(), clock.wall_now());
  clock.advance(10s);
  EXPECT_EQ(catch_up_clock_reason(state, clock.now(), clock.wall_now()), std::nullopt);
  clock.set_wall(clock.wall_now() + 60s);  // exactly 60 s ahead: not yet a sleep
  EXPECT_EQ(catch_up_clock_reason(state, clock.now(), clock.wall_now()), std::nullopt);
  clock.set_wall(clock.wall_now() + 61s);
  EXPECT_EQ(catch_up_clock_reason(state, clock.now(), clock.wall_now()), CatchUpReason::Wake);
  clock.advance(21'599s);  // the wake restarted the period
  EXPECT_EQ(catch_up_clock_reason(state, clock.now(), clock.wall_now()), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(catch_up_clock_reason(state, clock.now(), clock.wall_now()), CatchUpReason::Periodic);
  clock.advance(1s);
  EXPECT_EQ(catch_up_clock_reason(state, clock.now(), clock.wall_now()), std::nullopt);
}

TEST(FolderStatusPiecesTest, SkippedFilesGroupByReasonWithTwentyPathsAndTheFullCount) {
  std::vector<lr::SkippedEntry> skipped;
  for (int i = 24; i >= 0; --i) skipped.push_back({fmt::format("big{:02}.pdf", i), "too large", "too_large"});
  skipped.push_back({"scan.pdf", "no text", "no_text"});
  skipped.push_back({"odd.bin", "?", "something_new"});
  const auto groups = group_skipped_files(skipped);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (IssueGroup{"no_text", "no text layer (scanned or image-only)", {"scan.pdf"}, 1}));
  EXPECT_EQ(groups[1].reason, "something_new");
  EXPECT_EQ(groups[1].description, "could not be indexed");
  EXPECT_EQ(groups[2].reason, "too_large");
  EXPECT_EQ(groups[2].count, 25u);
  ASSERT_EQ(groups[2].files.size(), 20u);
  EXPECT_EQ(groups[2].files.front(), "big00.pdf");
  EXPECT_EQ(groups[2].files.back(), "big19.pdf");
  // The status record carries the groups whose reason it can name.
  const auto status_groups = status_skipped_groups(groups);
  ASSERT_EQ(status_groups.size(), 1u);
  EXPECT_EQ(status_groups[0].reason, records::SkipReason::TooLarge);
  EXPECT_EQ(status_groups[0].count, 25u);

  std::vector<lr::FailedEntry> failed;
  for (int i = 29; i >= 0; --i) failed.push_back({fmt::format("f{:02}", i), "bad"});
  const auto paths = collect_failed_files(failed);
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.front(), "f00");
  EXPECT_EQ(paths.back(), "f19");
}

TEST(FolderStatusPiecesTest, IssueReasonTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"no_text", "no text layer (scanned or image-only)"},
      {"corrupt", "could not be parsed"},
      {"too_large", "too large to extract"},
      {"too_large_to_read", "too large to read safely"},
      {"encrypted", "password-protected"},
      {"not_english", "Can't be searched yet: documents are searched in English only for now"},
      {"unsupported_type", "an unsupported file type"},
      {"timed_out", "did not finish in time"},
      {"other", "could not be indexed"},
      {"", "could not be indexed"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(issue_reason_text(code), text) << code;
}

class FolderEventsTest : public FolderGrantTest {};

TEST_F(FolderEventsTest, ALiveSessionPausesTheSinkWithOnePairOfEvents) {
  FolderIndexProgressSink sink(*app_, "src", state_, lr::MachineProfile{8, 17179869184ull, 0, false});
  EXPECT_FALSE(sink.should_pause());
  // A pin left where no session runs (one whose end did not drop it) holds nothing.
  ASSERT_TRUE(state_->begin_live_session().has_value());
  EXPECT_FALSE(sink.should_pause());
  live_session_ = true;
  EXPECT_TRUE(sink.should_pause());
  EXPECT_EQ(sink.pause_poll_interval(), 200ms);
  EXPECT_EQ(sink.batch_file_cap(), 500u);
  EXPECT_EQ(FolderIndexProgressSink(*app_, "s", state_, lr::FLOOR_PROFILE).batch_file_cap(), 250u);
  sink.on_paused(true);
  sink.on_paused(false);
  sink.on_progress({1, 3, 1, 3, 2.5});
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, records::event::kFolderIndexPaused);
  EXPECT_EQ(seen[0].json, R"({"sourceId":"src","paused":true,"reason":"live_session"})");
  EXPECT_EQ(seen[1].json, R"({"sourceId":"src","paused":false,"reason":null})");
  EXPECT_EQ(seen[2].name, records::event::kFolderIndexProgress);
  EXPECT_EQ(seen[2].json, R"({"sourceId":"src","filesDone":1,"filesTotal":3,"percent":33,"secondsLeft":3})");
}

TEST_F(FolderEventsTest, ABatchWithoutAFirstArrivalSendsNothing) {
  const Instant start = folder_clock_.now();
  emit_folder_reindex_batch(*app_, folder_clock_, start, std::nullopt);
  EXPECT_TRUE(events().empty());
  folder_clock_.advance(1500ms);
  emit_folder_reindex_batch(*app_, folder_clock_, start + 500ms, start);
  // A first arrival after the clock's reading counts as 0.
  emit_folder_reindex_batch(*app_, folder_clock_, start, folder_clock_.now() + 1s);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, records::event::kFolderReindexBatch);
  EXPECT_EQ(seen[0].json, R"({"latencyMs":1000,"syncLagMs":1500})");
  EXPECT_EQ(seen[1].json, R"({"latencyMs":1500,"syncLagMs":0})");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
