// Early answer cards: the normalised text, the delay, the one-question test,
// the final that repeats the card, and the end of the utterance.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/panic.hpp"
#include "live/early_card.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using transcription::AudioSource;

constexpr auto kMic = AudioSource::Mic;
constexpr auto kLoop = AudioSource::Loopback;
const Instant t0 = Instant{} + std::chrono::hours(1);

TEST(EarlyCardText, NormalisesToLowercaseWordsOfLettersAndDigits) {
  struct Case {
    std::string text, normalised;
  } cases[] = {
      {"What's your NAME?", "what s your name"},
      {"  what is   your notice-period??  ", "what is your notice period"},
      {"Größe 42 «Straße»", "größe 42 straße"},
      {"ΣΟΦΟΣ", "σοφος"},                  // a capital sigma ending the word becomes final
      {"¡Hola! ¿qué tal?", "hola qué tal"},  // U+00A1 and U+00BF are not letters
      {"ª½", "ª½"},                          // U+00AA is a letter, U+00BD a number
      {"…!?", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_card_text(c.text), c.normalised) << c.text;
}

TEST(EarlyCards, FiresOnceForAStableSingleQuestion) {
  EarlyCards cards;
  cards.update(kMic, "What is your notice period", t0);
  // Case and punctuation do not restart the delay.
  cards.update(kMic, "what is your notice period?", t0 + 400ms);
  EXPECT_FALSE(cards.poll(kMic, t0 + 599ms, 600ms));
  auto fired = cards.poll(kMic, t0 + 600ms, 600ms);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, "What is your notice period");  // the earlier text, as received
  // While shown, no second card in the same turn.
  cards.update(kMic, "what is your salary expectation?", t0 + 700ms);
  EXPECT_FALSE(cards.poll(kMic, t0 + 5s, 600ms));
  // The other source is untouched.
  EXPECT_FALSE(cards.poll(kLoop, t0 + 5s, 600ms));
}

TEST(EarlyCards, TextPendingExactlyTheDelayFires) {
  EarlyCards cards;
  cards.update(kLoop, "How many years of experience do you have with Rust?", t0);
  EXPECT_FALSE(cards.poll(kLoop, t0 + 999ms, 1000ms));
  EXPECT_TRUE(cards.poll(kLoop, t0 + 1000ms, 1000ms));
}

TEST(EarlyCards, NeverFiresForChangingTextsTwoQuestionsOrNonQuestions) {
  EarlyCards changing;
  const std::string texts[] = {"what is", "what is your", "what is your notice", "what is your notice period",
                               "what is your notice period in", "what is your notice period in weeks"};
  auto at = t0;
  for (const auto& text : texts) {
    changing.update(kMic, text, at);
    EXPECT_FALSE(changing.poll(kMic, at, 600ms));
    EXPECT_FALSE(changing.poll(kMic, at + 199ms, 600ms));
    at += 200ms;
  }

  struct Case {
    const char* text;
  } never[] = {{"Where do you live? And why did you choose Berlin?"}, {"I worked there for five years."}, {"   "}};
  for (const auto& c : never) {
    EarlyCards cards;
    cards.update(kMic, c.text, t0);
    EXPECT_FALSE(cards.poll(kMic, t0 + 10s, 600ms)) << c.text;
    // It stays pending: a later poll tests it again and still refuses.
    EXPECT_FALSE(cards.poll(kMic, t0 + 20s, 600ms)) << c.text;
  }
}

TEST(EarlyCards, MatchingFinalIsSkippedAndALongerOneIsHandled) {
  EarlyCards cards;
  cards.update(kMic, "what is your notice period", t0);
  ASSERT_TRUE(cards.poll(kMic, t0 + 600ms, 600ms));
  EXPECT_TRUE(cards.take_shown(kMic, "What is your notice period?"));
  // take_shown forgot the card: the same final again is handled.
  EXPECT_FALSE(cards.take_shown(kMic, "What is your notice period?"));

  cards.update(kMic, "what is your notice period", t0 + 1s);
  ASSERT_TRUE(cards.poll(kMic, t0 + 2s, 600ms));
  EXPECT_FALSE(cards.take_shown(kMic, "what is your notice period in weeks"));
  // Without a card shown nothing is skipped.
  EXPECT_FALSE(cards.take_shown(kLoop, "what is your notice period"));
}

TEST(EarlyCards, EndOfUtteranceForgetsTheCard) {
  EarlyCards cards;
  cards.update(kLoop, "what is your notice period", t0);
  ASSERT_TRUE(cards.poll(kLoop, t0 + 600ms, 600ms));
  cards.clear(kLoop);
  EXPECT_FALSE(cards.take_shown(kLoop, "what is your notice period"));
  // A new turn can fire again.
  cards.update(kLoop, "what is your notice period", t0 + 1s);
  EXPECT_TRUE(cards.poll(kLoop, t0 + 1600ms, 600ms));
}

TEST(EarlyCards, SourceOutsideTheTwoPanics) {
  EarlyCards cards;
  EXPECT_THROW(cards.clear(static_cast<AudioSource>(2)), Panic);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
