// The kept-file text recognition and cloud reading commands through the
// command table, over the retrieval tests' kept folder: a real local index
// with its queue, the scanned test files (a photo and a scanned PDF) and the
// generated tiny embedder. A finished reading loads the inference library,
// whose ready flag lives for the process, so that case runs in a forked
// child with a task runtime of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_calls.hpp"
#include "desktop/app.hpp"
#include "kept_ocr/kept_ocr_fixture.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using nlohmann::json;
using retrieval::OcrWindow;
using testing::CommandCalls;
using testing::error_of;

class OcrCommands : public retrieval::testing::KeptOcrTest {
 protected:
  OcrCommands() { register_state(); }
  // Again after the models are set, which makes the test application's registry anew.
  void register_state() {
    auto& registry = *ModelsTest::state_;
    registry.manage(services_);
    registry.manage(state_);
    // The fixture owns the window state; the registry only points at it.
    registry.manage(std::shared_ptr<OcrWindow>(std::shared_ptr<void>(), &window_));
    count_state_uses();
  }

  const dispatch::AppHandle& handle() { return handle_ ? *handle_ : *app_; }
  void use_own_runtime() {
    runtime_here_ = std::make_unique<webview_shell::TaskRuntime>();
    handle_.emplace(*ModelsTest::state_, *runtime_here_);
  }

  std::string call(std::string command, const json& args) { return calls_.call(handle(), std::move(command), args.dump()); }
  std::string call_raw(std::string command, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    webview_shell::Headers h;
    for (const auto& [name, value] : headers) h.add(name, value);
    return calls_.call_raw(handle(), std::move(command), webview_shell::Bytes(body.begin(), body.end()), std::move(h));
  }
  static json file_json(const records::OcrFileArg& f) {
    return {{"sourceId", f.source_id}, {"relativePath", f.relative_path}, {"contentHash", f.content_hash}};
  }
  static json image_args(const records::OcrFileArg& f, json has_text) {
    return {{"file", file_json(f)}, {"hasText", std::move(has_text)}, {"image", {{"figure", false}, {"index", 0}}}};
  }
  bool activity_recorded() { return retrieval::reader_last_activity(window_).has_value(); }

  CommandCalls calls_;
  std::unique_ptr<webview_shell::TaskRuntime> runtime_here_;
  std::optional<dispatch::AppHandle> handle_;
};

TEST_F(OcrCommands, AQueuedScanIsReadAndIndexed) {
  use_generated_models();
  install(retrieval::ModelId::Embedder);
  register_state();
  const auto photo = retrieval::testing::file_text(retrieval::testing::scanned_files_dir() / "photo.png");
  const auto file = queue_scanned("photo.png", "scans/page.png");
  retrieval::testing::run_in_child([&] {
    use_own_runtime();
    retrieval::testing::load_engine();
    const std::string taken = call("kept_ocr_next", {{"engine", "engine-a"}});
    ASSERT_TRUE(taken.starts_with("{")) << taken;
    const json next = json::parse(taken);
    EXPECT_EQ(next["relative_path"], "scans/page.png");
    EXPECT_EQ(next["image_file"], true);
    ASSERT_TRUE(next["has_text"].is_array());
    EXPECT_EQ(call("kept_ocr_page_image", image_args(file, next["has_text"])), "bytes " + photo);
    const std::string layout = call_raw("kept_ocr_page_layout", photo);
    EXPECT_TRUE(layout == "true" || layout == "false") << layout;
    const std::string prepared = call_raw("kept_ocr_prepared_page", photo, {{"x-quarter-turns", "1"}, {"x-strip-lines", "1"}});
    EXPECT_TRUE(prepared.starts_with("bytes P5\n")) << prepared.substr(0, 20);
    const json result = {{"file", file_json(file)},
                         {"pages", {"The lighthouse keeper logged northern storm warnings every evening."}},
                         {"engine", "engine-a"},
                         {"hardPages", json::array()},
                         {"lowConfidencePages", 0},
                         {"skippedPages", 0}};
    EXPECT_EQ(call("kept_ocr_finish", {{"result", result}}), R"("indexed")");
    EXPECT_EQ(call("kept_ocr_next", {{"engine", "engine-a"}}), "null");
  });
}

TEST_F(OcrCommands, RawBodiesAreCheckedByTheReadersBodies) {
  EXPECT_EQ(call_raw("kept_ocr_prepared_page", "not an image", {{"x-quarter-turns", "0"}}), "bytes ");
  EXPECT_EQ(call_raw("kept_ocr_page_layout", "not an image"), "false");
  EXPECT_EQ(call_raw("kept_ocr_prepared_page", "not an image", {{"x-quarter-turns", "4"}}),
            error_of("x-quarter-turns must be 0-3"));
  // A JSON body still counts as the reader's activity before it is refused.
  for (const char* command : {"kept_ocr_page_layout", "kept_ocr_prepared_page"}) {
    retrieval::forget_reader_activity(window_);
    EXPECT_EQ(call(command, json::object()), error_of("expected the page image as raw bytes")) << command;
    EXPECT_TRUE(activity_recorded()) << command;
  }
}

TEST_F(OcrCommands, ArgumentsFailByTheFrameBeforeAnyWork) {
  const auto file = queue_scanned("photo.png", "a.png");
  const std::string invalid = "invalid args `hasText` for command `kept_ocr_page_image`: ";
  const std::string answer = call("kept_ocr_page_image", image_args(file, true));
  EXPECT_TRUE(answer.starts_with("error \"" + invalid)) << answer;
  EXPECT_FALSE(activity_recorded());
  EXPECT_EQ(call("kept_ocr_next", json::object()),
            error_of("invalid args `engine` for command `kept_ocr_next`: command kept_ocr_next missing required key "
                     "engine"));
  EXPECT_EQ(call("kept_ocr_next", {{"engine", "no spaces"}}), error_of("not an OCR engine id"));
  EXPECT_FALSE(activity_recorded());
  EXPECT_EQ(call_raw("kept_cloud_plan", "{}"),
            error_of("invalid args `sourceId` for command `kept_cloud_plan`: command kept_cloud_plan expected a value "
                     "for key sourceId but the IPC call used a bytes payload"));
  EXPECT_EQ(call("folder_set_cloud_reading", {{"sourceId", id_}, {"on", 1}}).substr(0, 60),
            error_of("invalid args `on` for command `folder_set_cloud_reading`: ").substr(0, 60));
}

TEST_F(OcrCommands, CloudReadingIsHeldDuringALiveSession) {
  const auto file = queue_scanned("scan.pdf", "report.pdf");
  live_session_ = true;
  const std::string held = error_of("held: live_session");
  EXPECT_EQ(call("kept_cloud_plan", {{"sourceId", file.source_id}, {"relativePath", file.relative_path}}), held);
  EXPECT_EQ(call("kept_cloud_image", image_args(file, json::array({false}))), held);
  EXPECT_EQ(call("kept_cloud_file", {{"file", file_json(file)}}), held);
  live_session_ = false;
  const auto pdf = retrieval::testing::file_text(retrieval::testing::scanned_files_dir() / "scan.pdf");
  EXPECT_EQ(call("kept_cloud_file", {{"file", file_json(file)}}), "bytes " + pdf);
  EXPECT_EQ(call("folder_set_cloud_reading", {{"sourceId", file.source_id}, {"on", false}}), "true");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
