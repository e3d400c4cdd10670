// Command argument decoding: the page's JSON arguments of one call are parsed
// and handed to every argument taker of the records library. Whatever parses
// is written back to a text that parses to the same value, and every decoding
// failure names the argument and the command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"

namespace {

template <class R>
void check_failure(const R& result, std::string_view command) {
  if (result) return;
  BV_FUZZ_CHECK(result.error().starts_with("invalid args `"));
  BV_FUZZ_CHECK(result.error().find("for command `" + std::string(command) + "`") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::records;
  const std::string_view text = bv::fuzz::as_text(data, size);
  auto args = parse_call_args(text);
  if (!args) return 0;
  {
    const std::string again = args->dump();
    auto reparsed = parse_call_args(again);
    BV_FUZZ_CHECK(reparsed && *reparsed == *args);
  }
  const CallArgs call = CallArgs::json(*args);
  check_failure(take_transcript_bridge_start_args(call), "transcript_bridge_start");
  check_failure(take_live_shortcuts_set_args(call), "live_shortcuts_set");
  check_failure(take_kept_image_args(call, "kept_cloud_image"), "kept_cloud_image");
  check_failure(take_kept_image_args(call, "kept_ocr_page_image"), "kept_ocr_page_image");
  check_failure(take_kept_cloud_file_args(call), "kept_cloud_file");
  check_failure(take_kept_ocr_finish_args(call), "kept_ocr_finish");
  check_failure(take_kept_cloud_finish_args(call), "kept_cloud_finish");
  check_failure(take_kept_ocr_next_args(call), "kept_ocr_next");
  check_failure(take_practice_feedback_args(call), "practice_feedback");
  check_failure(take_practice_session_file_feedback_args(call), "practice_session_file_feedback");
  check_failure(take_practice_session_file_questions_args(call), "practice_session_file_questions");
  check_failure(take_practice_note_questions_args(call), "practice_note_questions");
  check_failure(take_session_files_index_args(call), "session_files_index");
  check_failure(take_private_session_save_args(call), "private_session_save");
  (void)describe_value(*args);
  return 0;
}
