#include <gtest/gtest.h>

#include "table.hpp"

#include <string>

#include "records/args.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

using testing::Case;
using testing::parse;

// Takes argument `key` of type T from the call text and gives "ok" or the error.
template <class T>
std::string outcome(std::string_view command, std::string_view key, std::string_view args) {
  Json json = parse(args);
  auto r = take_arg<T>(CallArgs::json(json), command, key);
  return r ? "ok" : r.error();
}
template <class T>
std::string optional_outcome(std::string_view command, std::string_view key, std::string_view args) {
  Json json = parse(args);
  auto r = take_optional_arg<T>(CallArgs::json(json), command, key);
  return r ? (*r ? "value" : "none") : r.error();
}

std::string wrap(std::string_view key, std::string_view command, std::string_view reason) {
  return invalid_args(key, command, reason);
}

TEST(ArgumentErrors, PlainKinds) {
  const Case cases[] = {
      {outcome<std::string>("kept_file_read", "sourceId", R"({"relativePath":"a"})"),
       wrap("sourceId", "kept_file_read", "command kept_file_read missing required key sourceId")},
      {outcome<std::string>("kept_file_read", "relativePath", R"({"relativePath":5})"),
       wrap("relativePath", "kept_file_read", "invalid type: integer `5`, expected a string")},
      {optional_outcome<std::uint32_t>("practice_weak_spots", "limit", "{}"), "none"},
      {optional_outcome<std::uint32_t>("practice_weak_spots", "limit", R"({"limit":null})"), "none"},
      {optional_outcome<std::uint32_t>("practice_weak_spots", "limit", R"({"limit":-1})"),
       wrap("limit", "practice_weak_spots", "invalid value: integer `-1`, expected u32")},
      {optional_outcome<std::uint32_t>("practice_weak_spots", "limit", R"({"limit":2.5})"),
       wrap("limit", "practice_weak_spots", "invalid type: floating point `2.5`, expected u32")},
      {outcome<bool>("note_pin", "pinned", R"({"pinned":"true"})"),
       wrap("pinned", "note_pin", "invalid type: string \"true\", expected a boolean")},
      {outcome<std::int64_t>("egress_summary", "sinceMs", R"({"sinceMs":9223372036854775808})"),
       wrap("sinceMs", "egress_summary", "invalid value: integer `9223372036854775808`, expected i64")},
      {outcome<std::int64_t>("egress_summary", "sinceMs", R"({"sinceMs":-1})"), "ok"},
      {outcome<std::vector<std::string>>("originals_cached", "documentIds", R"({"documentIds":[1]})"),
       wrap("documentIds", "originals_cached", "invalid type: integer `1`, expected a string")},
      {outcome<std::vector<std::string>>("originals_cached", "documentIds", R"({"documentIds":[]})"), "ok"},
      {outcome<std::string>("kept_file_read", "sourceId", R"({"sourceId":"s","other":[1,2]})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A command's wrapper takes its arguments in order and stops at the first failure.
Result<std::pair<std::string, std::string>> take_two(const CallArgs& call) {
  auto a = take_arg<std::string>(call, "kept_file_read", "sourceId");
  if (!a) return fail(a.error());
  auto b = take_arg<std::string>(call, "kept_file_read", "relativePath");
  if (!b) return fail(b.error());
  return std::pair{*a, *b};
}

TEST(ArgumentErrors, OnlyTheFirstFailingArgumentIsReported) {
  Json json = parse(R"({"relativePath":7})");
  EXPECT_EQ(take_two(CallArgs::json(json)).error(),
            wrap("sourceId", "kept_file_read", "command kept_file_read missing required key sourceId"));
}

TEST(ArgumentEnums, MicQuestionsSessionShapeAndTarget) {
  const Case cases[] = {
      {optional_outcome<MicQuestionsArg>("transcript_bridge_start", "micQuestions", "{}"), "none"},
      {optional_outcome<MicQuestionsArg>("transcript_bridge_start", "micQuestions", R"({"micQuestions":null})"),
       "none"},
      {optional_outcome<MicQuestionsArg>("transcript_bridge_start", "micQuestions", R"({"micQuestions":"loud"})"),
       wrap("micQuestions", "transcript_bridge_start",
            "unknown variant `loud`, expected one of `all`, `clarify_only`, `off`")},
      {optional_outcome<SessionShapeArg>("transcript_bridge_start", "sessionShape", R"({"sessionShape":"chat"})"),
       wrap("sessionShape", "transcript_bridge_start", "unknown variant `chat`, expected `interview` or `live`")},
      {outcome<PrivacySettingsTarget>("open_privacy_settings", "target",
                                      R"({"target":{"microphone":null,"sound_input":null}})"),
       wrap("target", "open_privacy_settings", "invalid value: map, expected map with a single key")},
      {outcome<PrivacySettingsTarget>("open_privacy_settings", "target", R"({"target":1})"),
       wrap("target", "open_privacy_settings", "invalid type: integer `1`, expected string or map")},
      {outcome<PrivacySettingsTarget>("open_privacy_settings", "target", R"({"target":"sound_output"})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  Json off = parse(R"({"micQuestions":{"off":null}})");
  EXPECT_EQ(**take_optional_arg<MicQuestionsArg>(CallArgs::json(off), "t", "micQuestions"), MicQuestionsArg::Off);
  EXPECT_EQ(*decode<MicQuestionsArg>(parse("\"clarify_only\"")), MicQuestionsArg::ClarifyOnly);
  EXPECT_EQ(static_cast<int>(*decode<MicQuestionsArg>(parse("\"clarify_only\""))), 1);
}

template <class T>
std::string reason(std::string_view text) {
  auto r = decode<T>(parse(text));
  return r ? "ok" : r.error();
}

TEST(RecordErrors, EachRecordsNameAndArrayLengths) {
  const Case cases[] = {
      // page records
      {reason<HardPage>(R"({"page":1,"reason":"table","x":1})"), "ok"},
      {reason<HardPage>(R"({"page":1})"), "missing field `reason`"},
      {reason<HardPage>("[1]"), "invalid length 1, expected struct HardPage with 2 elements"},
      {reason<HardPage>(R"([1,"a","b"])"), "invalid length 3, expected fewer elements in array"},
      {reason<CloudPage>(R"({"page":-1,"text":""})"), "invalid value: integer `-1`, expected u32"},
      {reason<CloudPage>(R"({"page":2.5,"text":""})"), "invalid type: floating point `2.5`, expected u32"},
      {reason<ImageRef>(R"({"figure":1,"index":0})"), "invalid type: integer `1`, expected a boolean"},
      {reason<ImageRef>(R"({"figure":true,"index":-3})"), "invalid value: integer `-3`, expected usize"},
      {reason<ImageRef>("7"), "invalid type: integer `7`, expected struct ImageRef"},
      {reason<std::vector<HardPage>>(R"([{"page":1,"reason":"a"},{"reason":"b"},{"page":3,"reason":"c"}])"),
       "missing field `page`"},
      {reason<std::vector<HardPage>>("[]"), "ok"},
      {reason<std::vector<HardPage>>("null"), "invalid type: null, expected a sequence"},
      // text recognition
      {reason<OcrFinishArg>(R"({"file":{"sourceId":"s","relativePath":"p"},"pages":[],"engine":"e",)"
                            R"("hardPages":[],"lowConfidencePages":0,"skippedPages":0})"),
       "missing field `contentHash`"},
      {reason<OcrFinishArg>(R"({"file":["s","p","h"],"pages":[],"engine":"e","hardPages":[],)"
                            R"("lowConfidencePages":-1,"skippedPages":0})"),
       "invalid value: integer `-1`, expected u32"},
      {reason<OcrFinishArg>(R"({"file":["s","p","h"],"pages":[{"t":1}],"engine":"e","hardPages":[],)"
                            R"("lowConfidencePages":0,"skippedPages":0})"),
       "invalid type: map, expected a string"},
      {reason<OcrFinishArg>(R"([["s","p","h"],[],"e",[],0])"),
       "invalid length 5, expected struct OcrFinishArg with 6 elements"},
      {reason<CloudFinishArg>(R"([["s","p","h"],"m"])"),
       "invalid length 2, expected struct CloudFinishArg with 3 elements"},
      {reason<OcrFileArg>(R"(["s","p"])"), "invalid length 2, expected struct OcrFileArg with 3 elements"},
      // live session and shortcuts
      {reason<CloudStartArgs>(R"({"sources":["mic"]})"), "missing field `vendors`"},
      {reason<CloudStartArgs>(R"([["mic"]])"), "invalid length 1, expected struct CloudStartArgs with 6 elements"},
      {reason<CloudStartArgs>(R"([[],[],[],[],false,false,1])"), "invalid length 7, expected fewer elements in array"},
      {reason<CloudStartArgs>(R"({"sources":[],"vendors":[],"cloudOnly":null})"),
       "invalid type: null, expected a boolean"},
      {reason<CloudStartArgs>(R"({"sources":[],"vendors":[],"keyterms":null})"),
       "invalid type: null, expected a sequence"},
      {reason<CloudStartArgs>(R"({"sources":["mic",2],"vendors":[]})"), "invalid type: integer `2`, expected a string"},
      {reason<std::vector<ShortcutBinding>>(R"([{"action":"answer","keys":"A"},{"keys":"B"}])"),
       "missing field `action`"},
      {reason<ShortcutBinding>(R"({"action":"answer","keys":"A","extra":true})"), "ok"},
      {reason<ShortcutBinding>(R"(["answer"])"), "invalid length 1, expected struct ShortcutBinding with 2 elements"},
      // practice and private sessions
      {reason<PracticeQuestionDto>(R"({"id":"i","text":"t"})"), "missing field `origin`"},
      {reason<PracticeQuestionDto>(R"(["i","t","asked"])"),
       "invalid length 3, expected struct PracticeQuestionDto with 6 elements"},
      {reason<PracticeQuestionDto>(R"(["i","t","asked",null,null,null])"), "ok"},
      {reason<PracticeCursorDto>(R"({"sourceId":"s","relativePath":"p","ordinal":3.0})"),
       "invalid type: floating point `3.0`, expected i64"},
      {reason<PracticeCursorDto>(R"(["s","p"])"), "invalid length 2, expected struct PracticeCursorDto with 3 elements"},
      {reason<PracticeSessionFileDto>(R"({"slot":256,"label":"l","aboutYou":true,"text":""})"),
       "invalid value: integer `256`, expected u8"},
      {reason<PracticeSessionFileDto>(R"({"slot":1.5,"label":"l","aboutYou":true,"text":""})"),
       "invalid type: floating point `1.5`, expected u8"},
      {reason<PracticeSessionFileDto>(R"([1,"l",true])"),
       "invalid length 3, expected struct PracticeSessionFileDto with 4 elements"},
      {reason<SessionFileArg>(R"(["n"])"), "invalid length 1, expected struct SessionFileArg with 2 elements"},
      {reason<NewPrivateSession>(R"({"endedAtMs":1,"questions":0,"answered":0,"skipped":0})"),
       "missing field `items`"},
      {reason<NewPrivateSession>(R"([null,1,null,0,0,0])"),
       "invalid length 6, expected struct NewPrivateSession with 8 elements"},
      {reason<PrivateSessionItem>(R"(["answered","q"])"),
       "invalid length 2, expected struct PrivateSessionItem with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordValues, DefaultsAndArrayForms) {
  auto cloud = decode<CloudStartArgs>(parse(R"({"sources":["mic"],"vendors":["deepgram"]})"));
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_EQ(cloud->sources, std::vector<std::string>{"mic"});
  EXPECT_EQ(cloud->vendors, std::vector<std::string>{"deepgram"});
  EXPECT_TRUE(cloud->keyterms.empty() && cloud->languages.empty());
  EXPECT_FALSE(cloud->speech_tail_gate || cloud->cloud_only);

  auto short_form = decode<CloudStartArgs>(parse(R"([["mic","mic"],["deepgram"],["Kubernetes"]])"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->sources, (std::vector<std::string>{"mic", "mic"}));
  EXPECT_EQ(short_form->keyterms, std::vector<std::string>{"Kubernetes"});
  EXPECT_TRUE(short_form->languages.empty());

  auto question = decode<PracticeQuestionDto>(parse(R"({"id":"i","text":"t","origin":"heading","topic":null})"));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->topic, std::nullopt);
  EXPECT_EQ(question->source_id, std::nullopt);

  auto session = decode<NewPrivateSession>(
      parse(R"({"endedAtMs":5,"questions":1,"answered":1,"skipped":0,"items":[["answered","q",null]]})"));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->started_at_ms, std::nullopt);
  EXPECT_EQ(session->duration_seconds, std::nullopt);
  ASSERT_EQ(session->items.size(), 1u);
  EXPECT_EQ(session->items[0], (PrivateSessionItem{"answered", "q", std::nullopt}));
  EXPECT_EQ(session->session_type, std::nullopt);
  // The kind chosen at the start comes with it; the form without it still reads.
  auto kind = decode<NewPrivateSession>(parse(R"({"endedAtMs":5,"questions":0,"answered":0,"skipped":0,"items":[],)"
                                              R"("sessionType":"mock_interview"})"));
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(kind->session_type, "mock_interview");
  auto seven = decode<NewPrivateSession>(parse(R"([null,5,null,0,0,0,[]])"));
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->session_type, std::nullopt);

  auto image = decode<ImageRef>(parse("[true,18446744073709551615]"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->index, UINT64_MAX);
}

TEST(TranscriptBridgeStart, EmptyObjectDecodesToNoValues) {
  Json json = parse("{}");
  auto call = CallArgs::json(json);
  EXPECT_EQ(*take_optional_arg<CloudStartArgs>(call, "transcript_bridge_start", "cloud"), std::nullopt);
  EXPECT_EQ(*take_optional_arg<std::vector<std::string>>(call, "transcript_bridge_start", "keyterms"), std::nullopt);
  Json bad = parse(R"({"cloud":{"sources":["mic"]}})");
  EXPECT_EQ(take_optional_arg<CloudStartArgs>(CallArgs::json(bad), "transcript_bridge_start", "cloud").error(),
            wrap("cloud", "transcript_bridge_start", "missing field `vendors`"));
}

// ---- body checks --------------------------------------------------------------------

OcrFinishArg ocr_result(std::string engine, std::vector<std::string> pages, std::vector<HardPage> hard = {}) {
  OcrFinishArg r;
  r.engine = std::move(engine);
  r.pages = std::move(pages);
  r.hard_pages = std::move(hard);
  return r;
}

std::string check_text(const Result<void>& r) { return r ? "ok" : r.error(); }

TEST(OcrChecks, EngineTextSizeAndReasons) {
  const std::pair<std::string, std::string> cases[] = {
      {check_text(check_ocr_finish(ocr_result("tesseract-5.3", {}))), "ok"},
      {check_text(check_ocr_finish(ocr_result(std::string(100, 'a'), {}))), "ok"},
      {check_text(check_ocr_finish(ocr_result(std::string(101, 'a'), {}))), "not an OCR engine id"},
      {check_text(check_ocr_finish(ocr_result("", {}))), "not an OCR engine id"},
      {check_text(check_ocr_finish(ocr_result("a b", {}))), "not an OCR engine id"},
      {check_text(check_ocr_finish(ocr_result("é", {}))), "not an OCR engine id"},
      {check_text(check_ocr_finish(ocr_result("e", {}, {{1, "table"}, {2, "unclear"}}))), "ok"},
      {check_text(check_ocr_finish(ocr_result("e", {}, {{1, "table"}, {2, "blurry"}}))), "not a hard-page reason"},
      {check_text(check_ocr_engine("a/b+c_d.e")), "ok"},
      {check_text(check_ocr_engine("a b")), "not an OCR engine id"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(OcrChecks, TextOfAllPagesTogetherIsAtMost32MiB) {
  OcrFinishArg r = ocr_result("e", std::vector<std::string>(32, std::string(1 << 20, 'x')));
  EXPECT_EQ(check_text(check_ocr_finish(r)), "ok");
  r.pages.push_back("x");
  EXPECT_EQ(check_text(check_ocr_finish(r)), "too much text for one file");
}

TEST(OcrChecks, CloudPages) {
  auto cloud = [](std::string model, std::vector<CloudPage> pages) {
    CloudFinishArg r;
    r.model_id = std::move(model);
    r.pages = std::move(pages);
    return check_text(check_cloud_finish(r));
  };
  const std::pair<std::string, std::string> cases[] = {
      {cloud("gemini-2.5", {{10000, std::string(131072, 'x')}}), "ok"},
      {cloud("gemini-2.5", {}), "not a page Cloud AI read"},
      {cloud("gemini-2.5", {{0, ""}}), "not a page Cloud AI read"},
      {cloud("gemini-2.5", {{10001, ""}}), "not a page Cloud AI read"},
      {cloud("gemini-2.5", {{1, std::string(131073, 'x')}}), "not a page Cloud AI read"},
      {cloud("gemini 2.5", {}), "not a model id"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(PracticeChecks, Questions) {
  const std::string hex(64, 'a');
  auto derive = [](std::string_view text) { return text == "What is Rust?" ? std::string(64, 'b') : std::string(); };
  auto q = [&](std::string id, std::string text, std::string origin, std::optional<std::string> source) {
    return check_text(check_practice_question({id, text, origin, source, std::nullopt, std::nullopt}, derive));
  };
  const std::pair<std::string, std::string> cases[] = {
      {q(hex, "Why?", "heading", "src"), "ok"},
      {q(std::string(64, 'F'), "Why?", "symbol", "src"), "ok"},
      {q(hex, "Why?", "guess", "src"), "unknown question origin"},
      {q(std::string(63, 'a'), "Why?", "heading", "src"), "a question id is 64 hex characters"},
      {q(std::string(63, 'a') + "g", "Why?", "heading", "src"), "a question id is 64 hex characters"},
      {q(hex, " \u3000 ", "heading", "src"), "a question is 1 to 500 characters"},
      {q(hex, std::string(500, 'x'), "heading", "src"), "ok"},
      {q(hex, " " + std::string(501, 'x'), "heading", "src"), "a question is 1 to 500 characters"},
      // 500 characters of two bytes each still pass
      {[&] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "é";
         return q(hex, s, "heading", "src");
       }(),
       "ok"},
      {q(hex, "Why?", "heading", ""), "a question from the notes names its source; one asked before names none"},
      {q(hex, "Why?", "asked", "src"), "a question from the notes names its source; one asked before names none"},
      {q(std::string(64, 'b'), "  What is Rust?\n", "asked", std::nullopt), "ok"},
      {q(hex, "What is Rust?", "asked", std::nullopt), "not this question's id"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(check_text(check_practice_answer("  ")), "an answer is 1 to 8000 characters");
  EXPECT_EQ(check_text(check_practice_answer(std::string(8000, 'a'))), "ok");
  EXPECT_EQ(check_text(check_practice_answer(std::string(8001, 'a'))), "an answer is 1 to 8000 characters");
}

TEST(PracticeChecks, SessionFilesAndPageSize) {
  using F = PracticeSessionFileDto;
  auto files = [](std::vector<F> f) { return check_text(check_session_files(f)); };
  const std::pair<std::string, std::string> cases[] = {
      {files({{1, "CV", true, ""}}), "ok"},
      {files({{1, "CV", true, ""}, {2, "Job", false, std::string(120000, 'x')}}), "ok"},
      {files({}), "2 session files at most"},
      {files({{1, "a", true, ""}, {2, "b", true, ""}, {1, "c", true, ""}}), "2 session files at most"},
      {files({{3, "CV", true, ""}}), "a session file is slot 1 or 2"},
      {files({{1, "  ", true, ""}}), "a session file's label is 1 to 80 characters"},
      {files({{1, std::string(81, 'l'), true, ""}}), "a session file's label is 1 to 80 characters"},
      {files({{1, "CV", true, std::string(120001, 'x')}}), "a session file is at most 120000 characters"},
      {files({{2, "CV", true, ""}, {2, "Job", true, ""}}), "two session files cannot share a slot"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(*check_note_chunk_limit(std::nullopt), 200u);
  EXPECT_EQ(*check_note_chunk_limit(1), 1u);
  EXPECT_EQ(check_note_chunk_limit(0).error(), "a page is 1 to 200");
  EXPECT_EQ(check_note_chunk_limit(201).error(), "a page is 1 to 200");
}

TEST(PrivateSessionChecks, KindsAndCounts) {
  auto session = [](std::int64_t q, std::int64_t a, std::int64_t s, std::vector<std::string> kinds) {
    NewPrivateSession n;
    n.questions = q;
    n.answered = a;
    n.skipped = s;
    for (auto& k : kinds) n.items.push_back({k, "q", std::nullopt});
    return check_text(check_new_private_session(n));
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::string, std::string> cases[] = {
      {session(2, 1, 1, {"answered", "skipped"}), "ok"},
      {session(3, 1, 1, {"answered", "skipped", "answered"}), "questions must equal answered + skipped"},
      {session(5, 3, 2, {}), "ok"},
      {session(1, 1, 0, {"Answered"}), "each item is 'answered' or 'skipped'"},
      // A sum past the 64-bit range must not wrap around to a matching count.
      {session(kMin, kMax, 1, {}), "questions must equal answered + skipped"},
      {session(kMax - 2, kMax, kMax, {}), "questions must equal answered + skipped"},
      {session(kMax, kMax, 0, {}), "ok"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(UnicodeText, TrimAndCount) {
  EXPECT_EQ(trim_unicode_space("\u00a0\t a b \u2029\n"), "a b");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(count_chars("aé漢😀"), 4u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records
