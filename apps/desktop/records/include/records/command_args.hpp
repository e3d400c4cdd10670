#pragma once
// The JSON arguments of the commands whose argument records live here, taken
// from a call in parameter order; the first argument that fails ends the
// taking with its error text and nothing later is read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/args.hpp"
#include "records/decode.hpp"

namespace bv::records {

// Takes a command's arguments one after the other and keeps only the first
// failure:
//   ArgTaker t(call, "practice_feedback");
//   t.required("question", args.question);
//   t.optional("sourceId", args.source_id);
//   return t.finish(std::move(args));
class ArgTaker {
 public:
  ArgTaker(const CallArgs& call, std::string_view command) : call_(call), command_(command) {}

  template <class T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    auto r = take_arg<T>(call_, command_, key);
    if (r) out = std::move(*r);
    else error_ = std::move(r.error());
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    auto r = take_optional_arg<T>(call_, command_, key);
    if (r) out = std::move(*r);
    else error_ = std::move(r.error());
  }

  template <class A>
  Result<A> finish(A args) {
    if (error_) return fail(std::move(*error_));
    return args;
  }

 private:
  const CallArgs& call_;
  std::string_view command_;
  std::optional<std::string> error_;
};

// The four commands that take a raw byte body with request headers instead of
// JSON arguments.
bool takes_raw_body(std::string_view command);
// The six commands that answer raw bytes instead of JSON.
bool answers_raw_bytes(std::string_view command);

// ---- live session and shortcuts ------------------------------------------------------

struct TranscriptBridgeStartArgs {
  std::optional<CloudStartArgs> cloud;
  std::optional<std::vector<std::string>> keyterms;
  std::optional<MicQuestionsArg> mic_questions;   // no value acts as "off"
  std::optional<SessionShapeArg> session_shape;  // no value acts as "interview"
  std::optional<bool> notices;  // false: the user turned the session's desktop notices off
};
Result<TranscriptBridgeStartArgs> take_transcript_bridge_start_args(const CallArgs& call);

Result<std::vector<ShortcutBinding>> take_live_shortcuts_set_args(const CallArgs& call);

// ---- text recognition ------------------------------------------------------------------

struct KeptImageArgs {
  OcrFileArg file;
  std::vector<bool> has_text;
  ImageRef image;
};
// kept_cloud_image and kept_ocr_page_image.
Result<KeptImageArgs> take_kept_image_args(const CallArgs& call, std::string_view command);
Result<OcrFileArg> take_kept_cloud_file_args(const CallArgs& call);
Result<OcrFinishArg> take_kept_ocr_finish_args(const CallArgs& call);
Result<CloudFinishArg> take_kept_cloud_finish_args(const CallArgs& call);
Result<std::string> take_kept_ocr_next_args(const CallArgs& call);

// ---- practice, session files, private sessions -------------------------------------------

struct PracticeFeedbackArgs {
  PracticeQuestionDto question;
  std::string answer;
  std::optional<std::string> source_id;
  std::optional<bool> spoken;
};
Result<PracticeFeedbackArgs> take_practice_feedback_args(const CallArgs& call);

struct PracticeSessionFileFeedbackArgs {
  PracticeQuestionDto question;
  std::string answer;
  std::vector<PracticeSessionFileDto> files;
};
Result<PracticeSessionFileFeedbackArgs> take_practice_session_file_feedback_args(const CallArgs& call);

Result<std::vector<PracticeSessionFileDto>> take_practice_session_file_questions_args(const CallArgs& call);

struct PracticeNoteQuestionsArgs {
  std::optional<std::string> source_id;  // no value: every indexed source
  std::optional<PracticeCursorDto> after;  // no value: from the start
  std::optional<std::uint32_t> chunk_limit;  // no value: 200
};
Result<PracticeNoteQuestionsArgs> take_practice_note_questions_args(const CallArgs& call);

Result<std::vector<SessionFileArg>> take_session_files_index_args(const CallArgs& call);

Result<NewPrivateSession> take_private_session_save_args(const CallArgs& call);

}  // namespace bv::records
