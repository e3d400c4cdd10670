#include "records/args.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

namespace bv::records {

namespace {
constexpr auto kIgnore = Duplicates::Ignore;
}

Result<HardPage> Decode<HardPage>::from(const Json& v) {
  return decode_record(v, "HardPage", kIgnore, field("page", &HardPage::page), field("reason", &HardPage::reason));
}

Result<CloudPage> Decode<CloudPage>::from(const Json& v) {
  return decode_record(v, "CloudPage", kIgnore, field("page", &CloudPage::page), field("text", &CloudPage::text));
}

Result<ImageRef> Decode<ImageRef>::from(const Json& v) {
  return decode_record(v, "ImageRef", kIgnore, field("figure", &ImageRef::figure),
                       custom("index", &ImageRef::index, &decode_usize));
}

Result<OcrFileArg> Decode<OcrFileArg>::from(const Json& v) {
  return decode_record(v, "OcrFileArg", kIgnore, field("sourceId", &OcrFileArg::source_id),
                       field("relativePath", &OcrFileArg::relative_path),
                       field("contentHash", &OcrFileArg::content_hash));
}

Result<OcrFinishArg> Decode<OcrFinishArg>::from(const Json& v) {
  return decode_record(v, "OcrFinishArg", kIgnore, field("file", &OcrFinishArg::file),
                       field("pages", &OcrFinishArg::pages), field("engine", &OcrFinishArg::engine),
                       field("hardPages", &OcrFinishArg::hard_pages),
                       field("lowConfidencePages", &OcrFinishArg::low_confidence_pages),
                       field("skippedPages", &OcrFinishArg::skipped_pages));
}

Result<CloudFinishArg> Decode<CloudFinishArg>::from(const Json& v) {
  return decode_record(v, "CloudFinishArg", kIgnore, field("file", &CloudFinishArg::file),
                       field("modelId", &CloudFinishArg::model_id), field("pages", &CloudFinishArg::pages));
}

Result<CloudStartArgs> Decode<CloudStartArgs>::from(const Json& v) {
  return decode_record(v, "CloudStartArgs", kIgnore, field("sources", &CloudStartArgs::sources),
                       field("vendors", &CloudStartArgs::vendors), defaulted("keyterms", &CloudStartArgs::keyterms),
                       defaulted("languages", &CloudStartArgs::languages),
                       defaulted("speechTailGate", &CloudStartArgs::speech_tail_gate),
                       defaulted("cloudOnly", &CloudStartArgs::cloud_only));
}

Result<ShortcutBinding> Decode<ShortcutBinding>::from(const Json& v) {
  return decode_record(v, "ShortcutBinding", kIgnore, field("action", &ShortcutBinding::action),
                       field("keys", &ShortcutBinding::keys));
}

Result<PracticeQuestionDto> Decode<PracticeQuestionDto>::from(const Json& v) {
  return decode_record(v, "PracticeQuestionDto", kIgnore, field("id", &PracticeQuestionDto::id),
                       field("text", &PracticeQuestionDto::text), field("origin", &PracticeQuestionDto::origin),
                       field("sourceId", &PracticeQuestionDto::source_id),
                       field("relativePath", &PracticeQuestionDto::relative_path),
                       field("topic", &PracticeQuestionDto::topic));
}

Result<PracticeCursorDto> Decode<PracticeCursorDto>::from(const Json& v) {
  return decode_record(v, "PracticeCursorDto", kIgnore, field("sourceId", &PracticeCursorDto::source_id),
                       field("relativePath", &PracticeCursorDto::relative_path),
                       field("ordinal", &PracticeCursorDto::ordinal));
}

Result<PracticeSessionFileDto> Decode<PracticeSessionFileDto>::from(const Json& v) {
  return decode_record(v, "PracticeSessionFileDto", kIgnore, field("slot", &PracticeSessionFileDto::slot),
                       field("label", &PracticeSessionFileDto::label),
                       field("aboutYou", &PracticeSessionFileDto::about_you),
                       field("text", &PracticeSessionFileDto::text));
}

Result<SessionFileArg> Decode<SessionFileArg>::from(const Json& v) {
  return decode_record(v, "SessionFileArg", kIgnore, field("name", &SessionFileArg::name),
                       field("text", &SessionFileArg::text));
}

Result<PrivateSessionItem> Decode<PrivateSessionItem>::from(const Json& v) {
  return decode_record(v, "PrivateSessionItem", kIgnore, field("kind", &PrivateSessionItem::kind),
                       field("question", &PrivateSessionItem::question),
                       field("answer", &PrivateSessionItem::answer),
                       defaulted("source", &PrivateSessionItem::source));
}

Result<NewPrivateSession> Decode<NewPrivateSession>::from(const Json& v) {
  return decode_record(v, "NewPrivateSession", kIgnore, field("startedAtMs", &NewPrivateSession::started_at_ms),
                       field("endedAtMs", &NewPrivateSession::ended_at_ms),
                       field("durationSeconds", &NewPrivateSession::duration_seconds),
                       field("questions", &NewPrivateSession::questions),
                       field("answered", &NewPrivateSession::answered), field("skipped", &NewPrivateSession::skipped),
                       field("items", &NewPrivateSession::items),
                       defaulted("sessionType", &NewPrivateSession::session_type));
}

// ---- writers ----------------------------------------------------------------------

void write_json(JsonWriter& w, const HardPage& r) {
  w.begin_object();
  field(w, "page", r.page);
  field(w, "reason", r.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const ImageRef& r) {
  w.begin_object();
  field(w, "figure", r.figure);
  field(w, "index", r.index);
  w.end_object();
}

void write_json(JsonWriter& w, const PracticeQuestionDto& r) {
  w.begin_object();
  write_practice_question_keys(w, r);
  w.end_object();
}

void write_practice_question_keys(JsonWriter& w, const PracticeQuestionDto& r) {
  field(w, "id", r.id);
  field(w, "text", r.text);
  field(w, "origin", r.origin);
  field(w, "sourceId", r.source_id);
  field(w, "relativePath", r.relative_path);
  field(w, "topic", r.topic);
}

void write_json(JsonWriter& w, const PracticeCursorDto& r) {
  w.begin_object();
  field(w, "sourceId", r.source_id);
  field(w, "relativePath", r.relative_path);
  field(w, "ordinal", r.ordinal);
  w.end_object();
}

void write_json(JsonWriter& w, const PrivateSessionItem& r) {
  w.begin_object();
  field(w, "kind", r.kind);
  field(w, "question", r.question);
  field(w, "answer", r.answer);
  field_if(w, "source", r.source);
  w.end_object();
}

// ---- text helpers -------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one character.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xc0) != 0x80) {
      len = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cont & 0x3f);
  }
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  // Walk forward once more, remembering where the last non-space character ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t c = next_char(text, i);
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

// ---- checks ---------------------------------------------------------------------------

bool is_valid_ocr_engine_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_ocr_engine(std::string_view engine) {
  if (!is_valid_ocr_engine_name(engine)) return fail("not an OCR engine id");
  return {};
}

Result<void> check_ocr_finish(const OcrFinishArg& result) {
  if (!is_valid_ocr_engine_name(result.engine)) return fail("not an OCR engine id");
  constexpr std::size_t kMaxText = 33554432;
  std::size_t total = 0;
  for (const auto& page : result.pages) {
    total += page.size();
    if (total > kMaxText) return fail("too much text for one file");
  }
  static constexpr std::array<std::string_view, 4> kReasons{"table", "figure", "no_text", "unclear"};
  for (const auto& hard : result.hard_pages) {
    bool known = false;
    for (auto reason : kReasons) known = known || hard.reason == reason;
    if (!known) return fail("not a hard-page reason");
  }
  return {};
}

Result<void> check_cloud_finish(const CloudFinishArg& result) {
  if (!is_valid_ocr_engine_name(result.model_id)) return fail("not a model id");
  if (result.pages.empty()) return fail("not a page Cloud AI read");
  for (const auto& page : result.pages) {
    if (page.page < 1 || page.page > 10000 || page.text.size() > 131072) return fail("not a page Cloud AI read");
  }
  return {};
}

Result<void> check_practice_question(const PracticeQuestionDto& q, const QuestionIdFn& derive_id) {
  const bool asked = q.origin == "asked";
  if (!asked && q.origin != "symbol" && q.origin != "heading" && q.origin != "definition") {
    return fail("unknown question origin");
  }
  bool hex = q.id.size() == 64;
  for (char c : q.id) hex = hex && is_hex_digit(c);
  if (!hex) return fail("a question id is 64 hex characters");
  std::string_view trimmed = trim_unicode_space(q.text);
  std::size_t chars = count_chars(trimmed);
  if (chars < 1 || chars > 500) return fail(fmt::format("a question is 1 to {} characters", 500));
  const bool names_source = q.source_id.has_value() && !q.source_id->empty();
  if (asked == names_source) return fail("a question from the notes names its source; one asked before names none");
  if (asked && derive_id(trimmed) != q.id) return fail("not this question's id");
  return {};
}

Result<void> check_practice_answer(std::string_view answer) {
  std::size_t chars = count_chars(trim_unicode_space(answer));
  if (chars < 1 || chars > 8000) return fail(fmt::format("an answer is 1 to {} characters", 8000));
  return {};
}

Result<void> check_session_files(const std::vector<PracticeSessionFileDto>& files) {
  if (files.empty() || files.size() > 2) return fail(fmt::format("{} session files at most", 2));
  std::set<std::uint8_t> slots;
  for (const auto& file : files) {
    if (file.slot != 1 && file.slot != 2) return fail("a session file is slot 1 or 2");
    std::size_t label = count_chars(trim_unicode_space(file.label));
    if (label < 1 || label > 80) return fail("a session file's label is 1 to 80 characters");
    if (count_chars(file.text) > 120000) return fail(fmt::format("a session file is at most {} characters", 120000));
  }
  for (const auto& file : files) {
    if (!slots.insert(file.slot).second) return fail("two session files cannot share a slot");
  }
  return {};
}

Result<std::uint32_t> check_note_chunk_limit(std::optional<std::uint32_t> chunk_limit) {
  constexpr std::uint32_t kMax = 200;
  std::uint32_t limit = chunk_limit.value_or(kMax);
  if (limit < 1 || limit > kMax) return fail(fmt::format("a page is 1 to {}", kMax));
  return limit;
}

Result<void> check_new_private_session(const NewPrivateSession& session) {
  if (session.session_type && std::ranges::find(kSessionTypes, *session.session_type) == std::end(kSessionTypes)) {
    return fail("sessionType is 'mock_interview', 'ai_permitted_session' or 'accessibility_supported'");
  }
  for (const auto& item : session.items) {
    if (item.kind != "answered" && item.kind != "skipped") return fail("each item is 'answered' or 'skipped'");
  }
  // Counts come from the front end: a sum past the 64-bit range cannot equal
  // any count, so it is refused rather than wrapped.
  std::int64_t sum = 0;
  if (__builtin_add_overflow(session.answered, session.skipped, &sum) || sum != session.questions) {
    return fail("questions must equal answered + skipped");
  }
  return {};
}

}  // namespace bv::records
