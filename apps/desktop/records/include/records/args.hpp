#pragma once
// Argument records of the commands, decoded by key from the call's JSON
// (object form, or array form in key order), and the checks the command
// bodies run on them before anything is stored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/decode.hpp"
#include "records/enums.hpp"
#include "records/writer.hpp"

namespace bv::records {

// ---- page records of the text-recognition commands ------------------------------

struct HardPage {
  std::uint32_t page = 0;
  std::string reason;
  bool operator==(const HardPage&) const = default;
};

struct CloudPage {
  std::uint32_t page = 0;
  std::string text;
  bool operator==(const CloudPage&) const = default;
};

// One page (figure false) or one figure inside a page (figure true) of a kept
// file, counted from 0.
struct ImageRef {
  bool figure = false;
  std::uint64_t index = 0;
  bool operator==(const ImageRef&) const = default;
};

struct OcrFileArg {
  std::string source_id;      // "sourceId"
  std::string relative_path;  // "relativePath"
  std::string content_hash;   // "contentHash"
  bool operator==(const OcrFileArg&) const = default;
};

struct OcrFinishArg {
  OcrFileArg file;
  std::vector<std::string> pages;
  std::string engine;
  std::vector<HardPage> hard_pages;        // "hardPages"
  std::uint32_t low_confidence_pages = 0;  // "lowConfidencePages"
  std::uint32_t skipped_pages = 0;         // "skippedPages"
};

struct CloudFinishArg {
  OcrFileArg file;
  std::string model_id;  // "modelId"
  std::vector<CloudPage> pages;
};

// ---- live session and shortcuts -------------------------------------------------

struct CloudStartArgs {
  std::vector<std::string> sources;
  std::vector<std::string> vendors;
  std::vector<std::string> keyterms;   // absent: empty
  std::vector<std::string> languages;  // absent: empty
  bool speech_tail_gate = false;       // "speechTailGate", absent: false
  bool cloud_only = false;             // "cloudOnly", absent: false
};

struct ShortcutBinding {
  std::string action;
  std::string keys;
  bool operator==(const ShortcutBinding&) const = default;
};

// ---- practice, session files and private sessions --------------------------------

struct PracticeQuestionDto {
  std::string id;
  std::string text;
  std::string origin;
  std::optional<std::string> source_id;      // "sourceId"
  std::optional<std::string> relative_path;  // "relativePath"
  std::optional<std::string> topic;
  bool operator==(const PracticeQuestionDto&) const = default;
};

struct PracticeCursorDto {
  std::string source_id;      // "sourceId"
  std::string relative_path;  // "relativePath"
  std::int64_t ordinal = 0;
  bool operator==(const PracticeCursorDto&) const = default;
};

struct PracticeSessionFileDto {
  std::uint8_t slot = 0;
  std::string label;
  bool about_you = false;  // "aboutYou"
  std::string text;
};

struct SessionFileArg {
  std::string name;
  std::string text;
};

struct PrivateSessionItem {
  std::string kind;
  std::string question;
  std::optional<std::string> answer;
  std::optional<std::string> source = std::nullopt;  // the line naming the file the answer came from
  bool operator==(const PrivateSessionItem&) const = default;
};

struct NewPrivateSession {
  std::optional<std::int64_t> started_at_ms;     // "startedAtMs"
  std::int64_t ended_at_ms = 0;                  // "endedAtMs"
  std::optional<std::int64_t> duration_seconds;  // "durationSeconds"
  std::int64_t questions = 0;
  std::int64_t answered = 0;
  std::int64_t skipped = 0;
  std::vector<PrivateSessionItem> items;
  std::optional<std::string> session_type;  // "sessionType", one of kSessionTypes
};

// The kinds of live session a user chooses at its start.
inline constexpr std::string_view kSessionTypes[] = {"mock_interview", "ai_permitted_session",
                                                     "accessibility_supported"};

#define BV_RECORDS_DECODER(R)                \
  template <>                                \
  struct Decode<R> {                         \
    static Result<R> from(const Json& value); \
  }

BV_RECORDS_DECODER(HardPage);
BV_RECORDS_DECODER(CloudPage);
BV_RECORDS_DECODER(ImageRef);
BV_RECORDS_DECODER(OcrFileArg);
BV_RECORDS_DECODER(OcrFinishArg);
BV_RECORDS_DECODER(CloudFinishArg);
BV_RECORDS_DECODER(CloudStartArgs);
BV_RECORDS_DECODER(ShortcutBinding);
BV_RECORDS_DECODER(PracticeQuestionDto);
BV_RECORDS_DECODER(PracticeCursorDto);
BV_RECORDS_DECODER(PracticeSessionFileDto);
BV_RECORDS_DECODER(SessionFileArg);
BV_RECORDS_DECODER(PrivateSessionItem);
BV_RECORDS_DECODER(NewPrivateSession);

#undef BV_RECORDS_DECODER

// The records that also come back in results, with the same keys.
void write_json(JsonWriter& w, const HardPage& r);
void write_json(JsonWriter& w, const ImageRef& r);
void write_json(JsonWriter& w, const PracticeQuestionDto& r);
// The question's keys alone, for records that embed it inline.
void write_practice_question_keys(JsonWriter& w, const PracticeQuestionDto& r);
void write_json(JsonWriter& w, const PracticeCursorDto& r);
void write_json(JsonWriter& w, const PrivateSessionItem& r);

// ---- checks of the bodies ---------------------------------------------------------

// 1 to 100 bytes, each an ASCII letter or digit or one of ".", "_", "+", "/", "-".
bool is_valid_ocr_engine_name(std::string_view name);

// Engine id, at most 32 MiB of page text, known hard-page reasons.
Result<void> check_ocr_finish(const OcrFinishArg& result);
// Model id, then at least one page, each numbered 1 to 10000 with at most 128 KiB of text.
Result<void> check_cloud_finish(const CloudFinishArg& result);
// The engine argument of kept_ocr_next.
Result<void> check_ocr_engine(std::string_view engine);

// Derives the id of a question asked in an earlier session from its trimmed text.
using QuestionIdFn = std::function<std::string(std::string_view trimmed_text)>;

// The question handed back for scoring: origin, id, text length, source rule,
// and for an asked question the id derived from its text.
Result<void> check_practice_question(const PracticeQuestionDto& question, const QuestionIdFn& derive_id);
// The answer of a feedback command: 1 to 8000 characters once trimmed.
Result<void> check_practice_answer(std::string_view answer);
// One or two session files with slots 1 and 2, labels and text within their limits.
Result<void> check_session_files(const std::vector<PracticeSessionFileDto>& files);
// The page size of practice_note_questions: no value means 200.
Result<std::uint32_t> check_note_chunk_limit(std::optional<std::uint32_t> chunk_limit);
// Item kinds, then questions == answered + skipped (a sum that overflows is unequal).
Result<void> check_new_private_session(const NewPrivateSession& session);

// Text trimmed of Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);
// Number of Unicode scalar values in UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace bv::records
