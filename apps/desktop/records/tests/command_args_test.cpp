#include <gtest/gtest.h>

#include "records/command_args.hpp"
#include "table.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

using testing::parse;

template <class F>
std::string error_of(F take, std::string_view text) {
  Json json = parse(text);
  auto r = take(CallArgs::json(json));
  return r ? "ok" : r.error();
}

TEST(CommandArguments, FirstFailingArgumentInParameterOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {error_of(take_practice_feedback_args, R"({"answer":5,"spoken":"yes"})"),
       "invalid args `question` for command `practice_feedback`: command practice_feedback missing required key "
       "question"},
      {error_of(take_practice_feedback_args,
                R"({"question":["a","b","asked",null,null,null],"answer":"x","spoken":"yes"})"),
       "invalid args `spoken` for command `practice_feedback`: invalid type: string \"yes\", expected a boolean"},
      {error_of(take_practice_feedback_args, R"({"question":["a","b","asked",null,null,null],"answer":"x"})"), "ok"},
      {error_of(take_transcript_bridge_start_args, R"({"cloud":{"sources":["mic"]},"sessionShape":"chat"})"),
       "invalid args `cloud` for command `transcript_bridge_start`: missing field `vendors`"},
      {error_of(take_transcript_bridge_start_args, R"({"keyterms":null,"micQuestions":{"off":null}})"), "ok"},
      {error_of(take_transcript_bridge_start_args, R"({"notices":"no"})"),
       "invalid args `notices` for command `transcript_bridge_start`: invalid type: string \"no\", expected a boolean"},
      {error_of(take_practice_note_questions_args,
                R"({"after":{"sourceId":"s","relativePath":"p","ordinal":3.0}})"),
       "invalid args `after` for command `practice_note_questions`: invalid type: floating point `3.0`, expected i64"},
      {error_of(take_live_shortcuts_set_args, R"({"bindings":[{"action":"answer","keys":"A"},{"keys":"B"}]})"),
       "invalid args `bindings` for command `live_shortcuts_set`: missing field `action`"},
      {error_of(take_kept_ocr_finish_args, R"({"result":{"file":{"sourceId":"s","relativePath":"p"}}})"),
       "invalid args `result` for command `kept_ocr_finish`: missing field `contentHash`"},
      {error_of([](const CallArgs& c) { return take_kept_image_args(c, "kept_cloud_image"); },
                R"({"file":["s","p","h"],"hasText":[true,1],"image":[false,0]})"),
       "invalid args `hasText` for command `kept_cloud_image`: invalid type: integer `1`, expected a boolean"},
      {error_of(take_private_session_save_args,
                R"({"session":{"endedAtMs":1,"questions":0,"answered":0,"skipped":0}})"),
       "invalid args `session` for command `private_session_save`: missing field `items`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CommandArguments, DecodedValues) {
  Json json = parse(R"({"cloud":[["mic"],["deepgram"],["k"]],"micQuestions":"clarify_only","other":1})");
  auto start = take_transcript_bridge_start_args(CallArgs::json(json));
  ASSERT_TRUE(start) << start.error();
  ASSERT_TRUE(start->cloud);
  EXPECT_EQ(start->cloud->keyterms, std::vector<std::string>{"k"});
  EXPECT_EQ(start->keyterms, std::nullopt);
  EXPECT_EQ(start->mic_questions, MicQuestionsArg::ClarifyOnly);
  EXPECT_EQ(start->session_shape, std::nullopt);
  EXPECT_EQ(start->notices, std::nullopt);
  Json quiet = parse(R"({"sessionShape":"live","notices":false})");
  auto without_notices = take_transcript_bridge_start_args(CallArgs::json(quiet));
  ASSERT_TRUE(without_notices) << without_notices.error();
  EXPECT_EQ(without_notices->notices, false);

  Json image = parse(R"({"file":["s","p","h"],"hasText":[true,false],"image":{"figure":true,"index":2}})");
  auto args = take_kept_image_args(CallArgs::json(image), "kept_ocr_page_image");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->file, (OcrFileArg{"s", "p", "h"}));
  EXPECT_EQ(args->has_text, (std::vector<bool>{true, false}));
  EXPECT_EQ(args->image, (ImageRef{true, 2}));
}

TEST(CommandArguments, RawBodiesAndByteAnswers) {
  EXPECT_EQ(take_practice_note_questions_args(CallArgs::raw_body()).error(),
            "invalid args `sourceId` for command `practice_note_questions`: command practice_note_questions expected "
            "a value for key sourceId but the IPC call used a bytes payload");
  for (auto c : {"kept_ocr_prepared_page", "kept_ocr_page_layout", "originals_put", "originals_save_copy", "export_save"}) {
    EXPECT_TRUE(takes_raw_body(c)) << c;
  }
  EXPECT_FALSE(takes_raw_body("kept_file_read"));
  for (auto c : {"kept_file_read", "originals_get", "kept_cloud_file", "kept_cloud_image", "kept_ocr_page_image",
                 "kept_ocr_prepared_page"}) {
    EXPECT_TRUE(answers_raw_bytes(c)) << c;
  }
  EXPECT_FALSE(answers_raw_bytes("originals_put"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records
