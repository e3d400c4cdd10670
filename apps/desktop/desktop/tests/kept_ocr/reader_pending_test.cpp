// Whether the reader has work, over the real store and its queue, and the
// reader's idle report without a window.
#include <chrono>

#include "reader_fixture.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

class ReaderPending : public ReaderTest {
 protected:
  bool pending() { return kept_ocr_work_pending(*app_); }
};

TEST_F(ReaderPending, WaitingPagesAndPagesReadUnderAnOlderVersion) {
  write_marker("1.4.2");
  EXPECT_FALSE(pending()) << "nothing waiting, marker current";

  std::filesystem::remove(reader_->marker);
  EXPECT_FALSE(pending()) << "missing marker, nothing read";

  const auto waiting = queue("scans/a.png", "page a");
  EXPECT_TRUE(pending()) << "a waiting page";
  write_marker("1.4.2");
  EXPECT_TRUE(pending()) << "a waiting page, marker current";

  mark_read(waiting);
  EXPECT_FALSE(pending()) << "read, none waiting, marker current";
  write_marker("1.4.1\n");
  EXPECT_TRUE(pending()) << "read under an older version, none waiting";
  write_marker(" 1.4.2\u3000\n");
  EXPECT_FALSE(pending()) << "white space around the marker still holds the version";
}

TEST_F(ReaderPending, AMarkerThatCannotBeReadDoesNotHoldTheVersion) {
  mark_read(queue("scans/a.png", "page a"));
  write_marker("1.4.2\xff");
  EXPECT_TRUE(pending()) << "not UTF-8";
  std::filesystem::remove(reader_->marker);
  std::filesystem::create_directory(reader_->marker);
  EXPECT_TRUE(pending()) << "a folder";
  // A decision over such a marker goes through: without a shell it opens nothing.
  open_kept_ocr_reader_window(*app_);
  EXPECT_FALSE(activity().has_value());
}

TEST_F(ReaderPending, APoisonedIndexLockCountsAsNoWork) {
  queue("scans/a.png", "page a");
  ASSERT_TRUE(pending());
  poison(retrieval_state().local_index);
  EXPECT_FALSE(pending());
}

TEST_F(ReaderPending, IdleReportWithoutAWindow) {
  write_marker("1.4.2");
  // Nothing to do: true, at once, and the activity is forgotten by the closing thread.
  EXPECT_TRUE(kept_ocr_reader_idle(*app_));
  EXPECT_TRUE(retrieval::testing::eventually([&] { return !activity().has_value(); }));

  queue("scans/a.png", "page a");
  reader_clock_.advance(5s);
  EXPECT_FALSE(kept_ocr_reader_idle(*app_)) << "pages wait and nothing stands down";
  EXPECT_EQ(activity(), reader_clock_.now()) << "the report stamps the activity";

  set_battery(true);
  EXPECT_TRUE(kept_ocr_reader_idle(*app_)) << "low battery";
  set_battery(false);
  live_session_ = true;
  EXPECT_TRUE(kept_ocr_reader_idle(*app_)) << "live session";
  live_session_ = false;
  EXPECT_FALSE(kept_ocr_reader_idle(*app_));
  // A pin left where no session runs stands nothing down.
  ASSERT_TRUE(retrieval_state().begin_live_session().has_value());
  EXPECT_FALSE(kept_ocr_reader_idle(*app_)) << "a pin alone";
  // Let the closing threads finish with the reader's state before the fixture goes.
  EXPECT_TRUE(retrieval::testing::eventually([&] { return reader_.use_count() == 2; }));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
