/*
 * Checks how speech fragments are put back together per audio source, using a clock the test moves
 * by hand. Two kinds of text are remembered: an unfinished turn, which is released at once and
 * also held so that a continuation can produce the joined version, and a comparison question
 * missing its second side, which is withheld. A withheld question leaves through a matching
 * continuation, through an unrelated segment that pushes it out first, or through a flush after
 * its time is up. The free functions behind these decisions are then tested directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core-algo/policy/questions/fragment_join.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

class FragmentJoinTest : public ::testing::Test {
 protected:
  // Returns whatever the joiner releases for this segment at the current clock time. An empty list
  // means the text is being withheld.
  List feed(const char* text, AudioSource source = AudioSource::Mic) {
    return join_transcript_fragment(joiner_, source, text, clock_.now());
  }
  std::vector<std::pair<AudioSource, std::string>> flush() { return flush_expired_fragments(joiner_, clock_.now()); }
  FragmentJoiner joiner_;
  ManualClock clock_;
};

TEST_F(FragmentJoinTest, IncompleteTurnJoinsWithinItsWindows) {
  struct Case {
    std::chrono::nanoseconds gap;
    const char* continuation;
    List released;
  };
  // A lowercase continuation joins up to and including 10 s, and one nanosecond more makes it a
  // separate turn. A capitalised one looks like a new sentence and gets a shorter window: it joins
  // at 5 s but not at 8 s.
  const Case cases[] = {
      {3s, "about your last project", {"Can you tell me about your last project."}},
      {8s, "about your last project", {"Can you tell me about your last project."}},
      {10s, "about your last project", {"Can you tell me about your last project."}},
      {10s + 1ns, "about your last project", {"about your last project."}},
      {5s, "About your last project", {"Can you tell me About your last project."}},
      {8s, "About your last project", {"About your last project."}},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so the held text is reset here. The clock runs on, which does no
    // harm because only the gap between the two feeds matters.
    joiner_ = {};
    // The unfinished text comes out immediately and without an added full stop, even though it is
    // also kept for joining.
    EXPECT_EQ(feed("Can you tell me"), List{"Can you tell me"});
    clock_.advance(c.gap);
    EXPECT_EQ(feed(c.continuation), c.released) << c.continuation;
    // The slot is empty after a join and also after a late continuation, so an old opening cannot
    // attach itself to a third segment.
    EXPECT_FALSE(joiner_.held_incomplete[0].has_value());
  }
}

TEST_F(FragmentJoinTest, OpenComparisonWaitsForItsSecondSide) {
  EXPECT_TRUE(feed("What's the difference between TCP?").empty());
  clock_.advance(2s);
  // Joining drops the held question mark and the fragment's full stop, then puts a single question
  // mark at the end.
  EXPECT_EQ(feed("and UDP."), List{"What's the difference between TCP and UDP?"});
  EXPECT_FALSE(joiner_.held_open_question[0].has_value());

  EXPECT_TRUE(feed("Which is better, tabs versus?").empty());
  // After "versus" the second side needs no connecting word, unlike "between TCP", which waits for
  // one such as "and".
  EXPECT_EQ(feed("spaces"), List{"Which is better, tabs versus spaces?"});

  EXPECT_TRUE(feed("What's the difference between TCP?").empty());
  // This reply does not open with a connecting word, so it is no second side. The question is
  // released first, unchanged, and the reply follows as its own sentence, which keeps the spoken
  // order.
  EXPECT_EQ(feed("I think it's about reliability and ordering guarantees"),
            (List{"What's the difference between TCP?", "I think it's about reliability and ordering guarantees."}));
}

TEST_F(FragmentJoinTest, OpenComparisonIsKeptForExactlyFourSeconds) {
  EXPECT_TRUE(feed("What's the difference between TCP?").empty());
  clock_.advance(4s);
  // Exactly 4 s still counts as inside the window, and the extra nanosecond below is what expires
  // it.
  EXPECT_TRUE(flush().empty());
  clock_.advance(1ns);
  const auto flushed = flush();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].first, AudioSource::Mic);
  EXPECT_EQ(flushed[0].second, "What's the difference between TCP?");
  // Flushing removes the question as it returns it, so a second flush at the same moment finds
  // nothing.
  EXPECT_TRUE(flush().empty());
}

TEST_F(FragmentJoinTest, LateContinuationReleasesTheQuestionFirst) {
  EXPECT_TRUE(feed("What's the difference between TCP?").empty());
  clock_.advance(4s + 1ns);
  // The feed checks expiry itself, without an earlier flush. The stale question goes out ahead of
  // the new segment, which is then treated as a turn of its own and gets a full stop.
  EXPECT_EQ(feed("and UDP"), (List{"What's the difference between TCP?", "and UDP."}));
}

TEST_F(FragmentJoinTest, SourcesAreKeptApart) {
  EXPECT_TRUE(feed("What's the difference between TCP?", AudioSource::Loopback).empty());
  EXPECT_EQ(feed("and UDP", AudioSource::Mic), List{"and UDP."});
  EXPECT_TRUE(feed("Compare Rust versus?", AudioSource::Mic).empty());
  clock_.advance(5s);
  const auto flushed = flush();
  // Both questions are now 5 s old, past the 4 s limit. Mic is reported before Loopback although
  // the Loopback question was held first, so the output order follows the source and not the time
  // of arrival.
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0], std::make_pair(AudioSource::Mic, std::string("Compare Rust versus?")));
  EXPECT_EQ(flushed[1], std::make_pair(AudioSource::Loopback, std::string("What's the difference between TCP?")));
}

TEST_F(FragmentJoinTest, EarlierClockCountsAsNoTimePassed) {
  EXPECT_TRUE(feed("What's the difference between TCP?").empty());
  // A time one hour before the hold would give a negative age. It is treated as zero, so the
  // question neither expires nor loses its chance to be joined.
  const Instant earlier = clock_.now() - 1h;
  EXPECT_TRUE(flush_expired_fragments(joiner_, earlier).empty());
  EXPECT_EQ(join_transcript_fragment(joiner_, AudioSource::Mic, "or UDP", earlier),
            List{"What's the difference between TCP or UDP?"});
}

TEST_F(FragmentJoinTest, SingleSegments) {
  EXPECT_EQ(feed("Why is the sky blue"), List{"Why is the sky blue."});
  EXPECT_FALSE(joiner_.held_incomplete[0].has_value());
  EXPECT_EQ(feed("What's the difference between TCP and UDP?"), List{"What's the difference between TCP and UDP?"});
  // A turn ending in "the" is unfinished, so it is passed on without a full stop and remembered in
  // the slot checked below.
  EXPECT_EQ(feed("What is the"), List{"What is the"});
  ASSERT_TRUE(joiner_.held_incomplete[0].has_value());
  EXPECT_EQ(joiner_.held_incomplete[0]->text, "What is the");
}

TEST(FragmentJoin, CompleteTurnText) {
  struct Case {
    const char* text;
    bool joined;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Can you tell me", false, std::nullopt},
      {"Can you tell me?", false, "Can you tell me?"},
      {"Why is the sky blue  ", false, "Why is the sky blue."},
      {"I went to the", false, std::nullopt},
      {"I went to the", true, "I went to the."},
      {"Really!", true, "Really!"},
      // A final period the sentence test refuses is not doubled.
      {"It was version 2.", false, "It was version 2."},
      {"Please ask Dr.", true, "Please ask Dr."},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_turn_text(c.text, c.joined), c.expected) << c.text;
}

TEST(FragmentJoin, OpenComparisonQuestions) {
  // The question mark is required, as is a suitable question opening: "What lies between TCP?" is
  // refused where "What's the difference between TCP?" is accepted. Five words after "between" are
  // also refused.
  const std::pair<const char*, bool> cases[] = {
      {"What's the difference between TCP?", true},
      {"What's the difference between TCP and UDP?", false},
      {"What's the difference between TCP", false},
      {"Which is better, tabs vs?", true},
      {"Between TCP?", false},
      {"What lies between TCP?", false},
      {"How do I choose between one two three four five?", false},
      {"How do I choose between A & ?", false},
      {"?", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fragment_ends_question(text), expected) << text;
}

TEST(FragmentJoin, FragmentPairs) {
  struct Case {
    const char* held;
    const char* continuation;
    std::optional<std::string> expected;
  };
  // "an" is taken as a misheard "and", and brackets or capitals around "Or" are ignored. After
  // "versus" the continuation must contain a word, so "..." and empty text give no join, and a
  // seven-word continuation gives none either.
  const Case cases[] = {
      {"What's the difference between TCP?", "an UDP", "What's the difference between TCP and UDP?"},
      {"What's the difference between TCP?? ", "(Or) UDP!?", "What's the difference between TCP or UDP?"},
      {"What's the difference between TCP?", "UDP", std::nullopt},
      {"What's the difference between TCP?", "and", "What's the difference between TCP and?"},
      {"Tabs versus?", "spaces.", "Tabs versus spaces?"},
      {"Tabs versus?", "...", std::nullopt},
      {"Tabs versus?", "", std::nullopt},
      {"Tabs versus?", "one two three four five six seven", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(join_fragment_pair(c.held, c.continuation), c.expected) << c.continuation;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
