/*
 * Feeds short texts to the Japanese question detector and to the kana test beneath it, and
 * compares the results with fixed tables. The detector's result is compared as a number. Texts
 * without a full-width kana letter get 255, and the rest are judged by how they end. The range
 * test pins which characters count as kana, which is what separates 255 from the other results.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core-algo/policy/detection/japanese_questions.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(DetectionJapanese, Endings) {
  struct Case {
    const char* text;
    // 0 goes to question and request endings, 1 to statement endings, and 2 to texts that stay
    // undecided.
    int want;
  };
  // "これは何？" gives 0, but without its mark it gives 2. Trailing spaces after the mark do not
  // matter, while further words do: "ですか？ はい" gives 2.
  const Case cases[] = {
      {"hello", 255},
      {"本", 255},
      {"ﾃｽﾄ", 255},
      {"ー", 255},
      {"", 255},
      {"コーヒー", 2},
      {"これは何？", 0},
      {"これは何?", 0},
      {" これは何？ \u3000", 0},
      {"これは何", 2},
      {"これは何。", 2},
      {"ですか？ はい", 2},
      {"です？。", 2},  // the mark under the full stop is not read as a question
      {"か", 2},
      {"ください", 0},
      {"かね", 1},
      {"かな", 2},
      {"ご了承ください", 1},
      {"気をつけください", 0},
      {"少々お待ちください。", 1},
      {"本でしょうか", 0},
      {"本でしょう", 2},
      {"本だろう", 2},
      {"本かしら", 2},
      {"お疲れ様です", 1},
      {"ありがとうございますか", 1},
      {"田中と申します", 1},
      {"よろしくお願いします！", 1},
      {"そうですか", 1},
      {"そうですか…", 1},
      {"それはペンですか", 0},
      {"行きませんか", 0},
      {"ペンとか", 2},
      {"本かな", 0},
      {"行くかい", 0},
      {"本とかね", 1},
      {"教えてください", 0},
      {"説明をお願いします", 0},
      {"聞きたいのですが", 0},
      {"説明してほしいです", 0},
      {"何が好きです", 2},
      {"どこでした", 2},
      {"それはどうでした", 2},
      {"いかがでした", 2},
      {"誰だった", 2},
      {"行きませんでした", 1},
      {"行きます", 1},
      {"本です", 1},
      {"ペンですね", 1},
      {"本だ", 1},
      {"行った", 1},
      {"本である", 1},
      {"走っている", 1},
      {"こんにちは", 2},
      {"本なの", 2},
      {"どう", 2},
      {"I think これ is fine.", 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int>(detect_japanese_question(c.text)), c.want) << "«" << c.text << "»";
}

TEST(DetectionJapanese, KanaRanges) {
  EXPECT_TRUE(contains_kana("\u3041"));
  EXPECT_TRUE(contains_kana("x\u309F"));
  EXPECT_TRUE(contains_kana("\u30A1"));
  EXPECT_TRUE(contains_kana("\u30FA"));
  // One kana letter anywhere makes the result true, so this single check proves that none of the
  // six neighbours counts.
  EXPECT_FALSE(contains_kana("\u3040\u30A0\u30FB\u30FC\u30FF\uFF71"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
