#include "records/command_args.hpp"

#include <array>
#include <span>

namespace bv::records {
namespace {

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

bool takes_raw_body(std::string_view command) {
  static constexpr std::array<std::string_view, 5> kCommands{"kept_ocr_prepared_page", "kept_ocr_page_layout",
                                                             "originals_put", "originals_save_copy", "export_save"};
  return one_of(command, kCommands);
}

bool answers_raw_bytes(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kCommands{"kept_file_read",      "originals_get",
                                                             "kept_cloud_file",     "kept_cloud_image",
                                                             "kept_ocr_page_image", "kept_ocr_prepared_page"};
  return one_of(command, kCommands);
}

Result<TranscriptBridgeStartArgs> take_transcript_bridge_start_args(const CallArgs& call) {
  TranscriptBridgeStartArgs a;
  ArgTaker t(call, "transcript_bridge_start");
  t.optional("cloud", a.cloud);
  t.optional("keyterms", a.keyterms);
  t.optional("micQuestions", a.mic_questions);
  t.optional("sessionShape", a.session_shape);
  t.optional("notices", a.notices);
  return t.finish(std::move(a));
}

Result<std::vector<ShortcutBinding>> take_live_shortcuts_set_args(const CallArgs& call) {
  return take_arg<std::vector<ShortcutBinding>>(call, "live_shortcuts_set", "bindings");
}

Result<KeptImageArgs> take_kept_image_args(const CallArgs& call, std::string_view command) {
  KeptImageArgs a;
  ArgTaker t(call, command);
  t.required("file", a.file);
  t.required("hasText", a.has_text);
  t.required("image", a.image);
  return t.finish(std::move(a));
}

Result<OcrFileArg> take_kept_cloud_file_args(const CallArgs& call) {
  return take_arg<OcrFileArg>(call, "kept_cloud_file", "file");
}

Result<OcrFinishArg> take_kept_ocr_finish_args(const CallArgs& call) {
  return take_arg<OcrFinishArg>(call, "kept_ocr_finish", "result");
}

Result<CloudFinishArg> take_kept_cloud_finish_args(const CallArgs& call) {
  return take_arg<CloudFinishArg>(call, "kept_cloud_finish", "result");
}

Result<std::string> take_kept_ocr_next_args(const CallArgs& call) {
  return take_arg<std::string>(call, "kept_ocr_next", "engine");
}

Result<PracticeFeedbackArgs> take_practice_feedback_args(const CallArgs& call) {
  PracticeFeedbackArgs a;
  ArgTaker t(call, "practice_feedback");
  t.required("question", a.question);
  t.required("answer", a.answer);
  t.optional("sourceId", a.source_id);
  t.optional("spoken", a.spoken);
  return t.finish(std::move(a));
}

Result<PracticeSessionFileFeedbackArgs> take_practice_session_file_feedback_args(const CallArgs& call) {
  PracticeSessionFileFeedbackArgs a;
  ArgTaker t(call, "practice_session_file_feedback");
  t.required("question", a.question);
  t.required("answer", a.answer);
  t.required("files", a.files);
  return t.finish(std::move(a));
}

Result<std::vector<PracticeSessionFileDto>> take_practice_session_file_questions_args(const CallArgs& call) {
  return take_arg<std::vector<PracticeSessionFileDto>>(call, "practice_session_file_questions", "files");
}

Result<PracticeNoteQuestionsArgs> take_practice_note_questions_args(const CallArgs& call) {
  PracticeNoteQuestionsArgs a;
  ArgTaker t(call, "practice_note_questions");
  t.optional("sourceId", a.source_id);
  t.optional("after", a.after);
  t.optional("chunkLimit", a.chunk_limit);
  return t.finish(std::move(a));
}

Result<std::vector<SessionFileArg>> take_session_files_index_args(const CallArgs& call) {
  return take_arg<std::vector<SessionFileArg>>(call, "session_files_index", "files");
}

Result<NewPrivateSession> take_private_session_save_args(const CallArgs& call) {
  return take_arg<NewPrivateSession>(call, "private_session_save", "session");
}

}  // namespace bv::records
