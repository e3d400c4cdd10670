// The page's calls while its drive stops answering, through the application's
// command table: the local index's lock held (an index pass writing to a
// drive that stopped), or the private sessions' (a keep writing to it). More
// calls wait on it than the runtime has async workers, up to their lane's
// limit; End's calls, a call that needs no disk and the other drive's calls
// answer within a second meanwhile, a call beyond the limit is told at once
// in the user's words, and every waiting call is answered once the drive
// answers.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "folder_commands.hpp"
#include "live/capture_session.hpp"
#include "live/transcript_bridge.hpp"
#include "private-stores/private_sessions.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using Clock = std::chrono::steady_clock;

class CallsBesideAStalledDrive : public FolderCommands {
 protected:
  CallsBesideAStalledDrive() {
    ModelsTest::state_->manage(std::make_shared<live::TranscriptBridge>());
    ModelsTest::state_->manage(std::make_shared<live::CaptureSession>(live::CaptureHooks{}));
    count_state_uses();
  }

  // Each call answers within a second, none of them the lane's refusal.
  void expect_answered_at_once(const std::vector<std::pair<std::string, std::string>>& calls) {
    for (const auto& [command, request] : calls) {
      const auto asked = Clock::now();
      auto answer = dispatch_call(command, request);
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << command << " never answered";
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      EXPECT_LT(took, 1s) << command << " took " << took.count() << " ms";
      const std::string text = answer.get();
      EXPECT_EQ(text.find("isn't answering"), std::string::npos) << command << ": " << text;
    }
  }

  // A whole lane of calls that wait; the kinds taken in turn.
  std::vector<std::future<std::string>> fill_lane(const std::vector<std::pair<std::string, std::string>>& kinds) {
    std::vector<std::future<std::string>> waiting;
    for (std::size_t i = 0; i < dispatch::kDriveLaneLimit; ++i)
      waiting.push_back(dispatch_call(kinds[i % kinds.size()].first, kinds[i % kinds.size()].second));
    return waiting;
  }

  const std::vector<std::pair<std::string, std::string>> ends_calls_ = {
      {"transcript_bridge_stop", "{}"},
      {"capture_session_stop", "{}"},
      {"transcript_bridge_is_active", "{}"},
      // Reads only the bytes it is given: no disk.
      {"session_file_read", R"({"fileName":"cv.txt","bytesBase64":"RGVwbG95cyBydW4gbmlnaHRseS4="})"},
  };
};

TEST_F(CallsBesideAStalledDrive, WhileTheIndexIsHeldEndsCallsAndTheDataFoldersAnswerAndOneCallTooManyIsToldAtOnce) {
  const std::string id = record_kept(root_);
  std::vector<std::future<std::string>> waiting;
  {
    auto indexing = state_->local_index.lock();
    ASSERT_TRUE(indexing.has_value());
    waiting = fill_lane({
        {"local_best_passage", R"({"query":"when do deploys run?"})"},
        {"local_retrieval_search", R"({"query":"deploys","topK":5})"},
        {"folder_grant_list", "{}"},
        {"kept_file_read", R"({"sourceId":")" + id + R"(","relativePath":"notes.md"})"},
        {"folder_file_issues", R"({"sourceId":")" + id + R"(","group":"failed","limit":5})"},
    });
    expect_answered_at_once(ends_calls_);
    expect_answered_at_once({{"private_session_list", "{}"}});
    // The lane is full: one more is told at once, in the user's words.
    const auto asked = Clock::now();
    EXPECT_EQ(call("local_retrieval_search", R"({"query":"deploys","topK":5})"),
              error_answer(dispatch::kLocalIndexNotAnsweringText));
    EXPECT_LT(Clock::now() - asked, 1s);
    for (auto& w : waiting) EXPECT_NE(w.wait_for(0s), std::future_status::ready) << "a call did not wait on the index";
  }
  // The drive answers: every waiting call gets its own answer.
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "a waiting call was never answered";
    EXPECT_EQ(w.get().find("isn't answering"), std::string::npos);
  }
}

TEST_F(CallsBesideAStalledDrive, WhileThePrivateSessionsAreHeldEndsCallsAndTheIndexsAnswerAndOneCallTooManyIsToldAtOnce) {
  std::vector<std::future<std::string>> waiting;
  {
    auto keeping = private_stores::lock_private_sessions(*sessions_);
    ASSERT_TRUE(keeping.has_value());
    waiting = fill_lane({{"private_session_list", "{}"}, {"practice_weak_spots", "{}"}});
    expect_answered_at_once(ends_calls_);
    expect_answered_at_once({{"folder_grant_list", "{}"}, {"local_retrieval_search", R"({"query":"deploys","topK":5})"}});
    const auto asked = Clock::now();
    EXPECT_EQ(call("private_session_list", "{}"), error_answer(dispatch::kDataFolderNotAnsweringText));
    EXPECT_LT(Clock::now() - asked, 1s);
    for (auto& w : waiting) EXPECT_NE(w.wait_for(0s), std::future_status::ready) << "a call did not wait on the store";
  }
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "a waiting call was never answered";
    EXPECT_FALSE(w.get().starts_with("error")) << "a waiting call failed";
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
