/*
 * Tests the building blocks of question detection from the bottom up. It starts with the splitters
 * that turn text into words and sentence pieces, goes on to the word-table lookup, and ends with
 * the rules that recognise statement frames and question cues. Two helpers drive the rule tables:
 * one splits the text into clean words first, the other passes the text untouched. A rule must go
 * through the helper that matches its parameter. The rules do not lower-case for themselves in
 * general, so most rows are already in lower case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/question_cues.hpp"
#include "core-algo/policy/detection/statement_frames.hpp"
#include "core-algo/policy/detection/word_tables.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Comparing one joined string instead of two lists makes a lost or extra word easy to see in the
// failure message.
std::string join(std::span<const std::string_view> words) { return joined_words(words); }

struct WordCase {
  const char* text;
  bool want;
};

// Runs a word-list test on the clean words of each text.
template <typename Test>
void expect_on_words(const char* name, Test test, std::initializer_list<WordCase> cases) {
  for (const WordCase& c : cases) {
    const DetectionWords w = clean_words(c.text);
    EXPECT_EQ(test(w), c.want) << name << " «" << c.text << "»";
  }
}

// The counterpart for rules that take the text itself, where punctuation and capitals still count.
template <typename Test>
void expect_on_text(const char* name, Test test, std::initializer_list<WordCase> cases) {
  for (const WordCase& c : cases) EXPECT_EQ(test(c.text), c.want) << name << " «" << c.text << "»";
}

TEST(DetectionWords, Splits) {
  // The no-break space and the ideographic space separate words just as a plain space does. Raw
  // words keep their punctuation.
  EXPECT_EQ(join(raw_words(" well,\u00A0so\u3000(okay, ")), "well, so (okay,");
  // Clean words lose punctuation at their edges, and "..." disappears completely. An inner
  // apostrophe stays, and so does the leading one of 'tis, but the trailing one goes.
  EXPECT_EQ(join(clean_words("(okay, what's ...  'tis\u2019")), "okay what's 'tis");
  // Only edges are trimmed, so "a,b" remains one word. Accented letters and non-Latin digits count
  // as word characters.
  EXPECT_EQ(join(clean_words("caf\u00E9\u00BB \u00ABna\u00EFve a,b \u00BF\u00BF \u0663\u0663")),
            "caf\u00E9 na\u00EFve a,b \u0663\u0663");
  EXPECT_EQ(join(leading_raw_words(" a\u2003b  c d", 3)), "a b c");
  // The limit counts the words that are kept: "..." and "--" use up none of the two places.
  EXPECT_EQ(join(leading_clean_words("... (so) -- okay, now then", 2)), "so okay");
  const auto filler = [](std::string_view w) { return w == "so" || w == "um"; };
  // Fillers are skipped before counting starts, so the limit of 2 yields "what is" and not an
  // empty list.
  EXPECT_EQ(join(clean_words_after("um, so - so what is it", filler, 2)), "what is");
  EXPECT_TRUE(clean_words_after("so um", filler, 5).empty());
  std::size_t pos = 0;
  const std::string_view text = "  one\ttwo ";
  // Each call moves pos past the word it returns, so these lines depend on their order. At the end
  // the result is empty and pos equals the text size, which gives a loop its stop condition.
  EXPECT_EQ(next_raw_word(text, pos), "one");
  EXPECT_EQ(next_raw_word(text, pos), "two");
  EXPECT_EQ(next_raw_word(text, pos), "");
  EXPECT_EQ(pos, text.size());
  // A piece ends with its mark, and the space after the mark opens the next piece. The second mark
  // of "?!" becomes a piece of its own.
  const DetectionWords pieces = sentence_pieces("a. b?! c");
  // The outer parentheses stop the macro from reading the commas inside the braces as argument
  // separators.
  EXPECT_EQ(pieces, (DetectionWords{"a.", " b?", "!", " c"}));
  EXPECT_EQ(sentence_pieces("done."), (DetectionWords{"done."}));
  EXPECT_TRUE(sentence_pieces("").empty());
  const DetectionWords two{"hear", "me"};
  // With a space at both ends, a search for a phrase in spaces also finds it at the start or end
  // of the list, and never inside a longer word.
  EXPECT_EQ(padded_words(two), " hear me ");
  // Only the closing quote U+2019 becomes a plain apostrophe; the opening quote U+2018 stays.
  EXPECT_EQ(normalize_apostrophes("it\u2019s \u2018x\u2019"), "it's \u2018x'");
  EXPECT_EQ(acknowledgement_form("  Got It!.,! "), "got it");
  // Trimming stops at a question mark, so a question cannot turn into an acknowledgement.
  EXPECT_EQ(acknowledgement_form("Why?!"), "why?");
}

// Every entry is found by the length-indexed lookup; near misses are not.
template <const auto& Table>
void expect_lookup(const char* name) {
  for (std::string_view entry : Table) {
    EXPECT_TRUE(detection::in_table<Table>(entry)) << name << " " << entry;
    // An entry plus "s" may itself be an entry, so the expected answer comes from the plain table
    // search instead of a fixed false.
    EXPECT_EQ(detection::in_table<Table>(std::string(entry) + "s"),
              detection::in_table(Table, std::string(entry) + "s"))
        << name << " " << entry;
    // Dropping the first byte must give a non-entry, which limits what a table may hold: an entry
    // equal to the tail of another would fail here. An empty entry would make substr throw.
    EXPECT_FALSE(detection::in_table<Table>(entry.substr(1))) << name << " " << entry;
  }
  // The lookup goes by length, so the extremes 0 and 100 are tried as well.
  EXPECT_FALSE(detection::in_table<Table>(""));
  EXPECT_FALSE(detection::in_table<Table>(std::string(100, 'a')));
}

TEST(DetectionWords, TableLookup) {
  expect_lookup<detection::REQUEST_VERBS>("request verbs");
  expect_lookup<detection::CONVERSATION_META_PHRASES>("meta phrases");
  expect_lookup<detection::JAPANESE_REQUEST_ENDINGS>("japanese requests");
  expect_lookup<detection::QUESTION_WORDS>("question words");
  // The lookup is case-sensitive, so words have to be lower-cased before they are looked up.
  EXPECT_FALSE(detection::in_table<detection::QUESTION_WORDS>("What"));
}

TEST(DetectionFrames, AfterLeadingFillers) {
  struct Case {
    const char* text;
    const char* rest;
  };
  // "hey" is not a leading filler, so it stays. A text made only of fillers leaves an empty list.
  for (const Case& c : {Case{"um so like what is it", "what is it"}, Case{"hey what is it", "hey what is it"},
                        Case{"okay so", ""}, Case{"", ""}}) {
    const DetectionWords w = clean_words(c.text);
    EXPECT_EQ(join(after_leading_fillers(w)), c.rest) << c.text;
  }
}

TEST(DetectionFrames, StatementFrame) {
  // A lone auxiliary such as "could" is an unfinished statement, even behind a filler. The added
  // "or this" turns "which is better than that" into a choice, so it is no longer a frame. "let's
  // say that" must be the whole text: "again" after it makes the result false.
  expect_on_words("is_statement_frame", is_statement_frame,
                  {
                      {"so could", true},
                      {"could", true},
                      {"um so", false},
                      {"can you do it", false},
                      {"i i think so", false},
                      {"wh what i did was build", true},
                      {"was just thinking about it", true},
                      {"should have done it", true},
                      {"what i did was build a cache", true},
                      {"what i mean is this", false},
                      {"what i did is it good", false},
                      {"what i did or was build", false},
                      {"which is better than that", true},
                      {"which is better than that or this", false},
                      {"how can i put this", true},
                      {"how do i put it", true},
                      {"who knows", true},
                      {"where there's smoke", true},
                      {"lets say that", true},
                      {"let's say that", true},
                      {"let's say that again", false},
                      {"the the is", false},
                  });
}

TEST(DetectionFrames, SelfAnsweredQuestion) {
  // The answer has to come from the speaker's side and repeat the verb: "did we cover it? we did."
  // passes, while "you did." and a "have" question answered with "did" fail. The guess form needs
  // a past question, then "a" or "an" and a noun; an "or" makes it a real choice again.
  expect_on_text("is_self_answered_question", is_self_answered_question,
                 {
                     {"did we cover it? we did.", true},
                     {"did we cover it? so yeah, we did.", true},
                     {"Did I answer that? Yeah, I think I did.", true},
                     {"did we cover it? you did.", false},
                     {"did i? i did, you know", false},
                     {"did? i did", false},
                     {"have we covered it? we did", false},
                     {"what were they, a set of rules", true},
                     {"What was it, a hash map", true},
                     {"what was it, a hash map or a tree", false},
                     {"what is it, a map", false},
                     {"what was it, the map", false},
                     {"what was it, an", false},
                     {"what was it, a map, really", true},
                 });
}

TEST(DetectionCues, IndirectQuestion) {
  // A wish counts only when its object is information: "i'd like to know how it scales" is true
  // and "i'd like to go" is false. The spellings "im" and "id" without an apostrophe work too.
  expect_on_words("has_indirect_question_cue", has_indirect_question_cue,
                  {
                      {"so yeah i wonder", true},
                      {"i would love to know the answer", true},
                      {"i'm curious how it works", true},
                      {"im interested", true},
                      {"i am wondering", true},
                      {"i was wondering", true},
                      {"i want an answer", true},
                      {"i'd like to know how it scales", true},
                      {"id love to hear", true},
                      {"i want", false},
                      {"i want to", false},
                      {"i'd like", false},
                      {"i'd like to go", false},
                      {"i am sure", false},
                  });
}

TEST(DetectionCues, ConditionalCopulaSuppose) {
  // The question inside the condition has to be complete: "if you know what is the answer" passes,
  // "if x what" stops too early.
  expect_on_words("is_conditional_embedded_question", is_conditional_embedded_question,
                  {
                      {"if you know what is the answer", true},
                      {"if i ask who is on call", true},
                      {"if i ask what happens", true},
                      {"if i ask what happened next", false},
                      {"if it is what it is", false},
                      {"if what is x y", false},
                      {"if x what", false},
                  });
  // "walked" and "based" after the verb mark a statement, but "used" is excluded. A lone "is"
  // proves nothing.
  expect_on_words("is_copula_statement", is_copula_statement,
                  {
                      {"was like", true},
                      {"can like", false},
                      {"was it's", true},
                      {"is i'm", true},
                      {"are they're", true},
                      {"is he'll", true},
                      {"was walked", true},
                      {"is based", true},
                      {"was used", false},
                      {"is it", false},
                      {"is", false},
                  });
  // Something must follow the opening, so "let's say" alone is false.
  expect_on_words("is_lets_suppose", is_lets_suppose,
                  {{"let's say you have a queue", true},
                   {"lets imagine it", true},
                   {"let's say", false},
                   {"let's go there", false}});
}

TEST(DetectionCues, TextCues) {
  expect_on_text("is_possessive_word", is_possessive_word,
                 {{"bob's", true}, {"its", true}, {"'s", true}, {"it", false}, {"s", false}});
  expect_on_text("starts_with_misheard_write", starts_with_misheard_write,
                 {{"right a function that reverses", true},
                  {"right down the steps", true},
                  {"ride an algorithm", true},
                  {"right now", false},
                  {"right a", false},
                  {"ride me home", false}});
  expect_on_text("starts_with_i_will_you", starts_with_i_will_you,
                 {{"i will you explain", true}, {"i will you", false}, {"i will explain it", false}});
  // "tell me" may start at the fourth word at the latest: three words before it pass, four fail.
  // Nothing after it, or a capital T, also gives false.
  expect_on_text("has_tell_me_cue", has_tell_me_cue,
                 {{"so tell me what you did", true},
                  {"tell me, how", true},
                  {"tell me about it", true},
                  {"tell me", false},
                  {"a b c tell me why", true},
                  {"a b c d tell me why", false},
                  {"Tell me why", false}});
  // More marks or spaces after the question mark are not text. The row with "\xC3\xA9" shows that
  // a non-ASCII letter is.
  expect_on_text("has_text_after_question_mark", has_text_after_question_mark,
                 {{"what? ok", true},
                  {"a? b? c", true},
                  {"what?", false},
                  {"what?? !", false},
                  {"\xC3\xA9?\xC3\xA9", true},
                  {"no mark", false}});
}

TEST(DetectionCues, VersusChoice) {
  // Both sides need a word. "a vs b c d e" has six words and passes; one more word makes it false.
  expect_on_words("is_versus_choice", is_versus_choice,
                  {
                      {"postgres vs mysql", true},
                      {"Redis VERSUS Memcached for caching", true},
                      {"we used postgres vs mysql", false},
                      {"a b c d e vs f", false},
                      {"vs mysql", false},
                      {"postgres vs", false},
                      {"a vs b c d e f", false},
                      {"a vs b c d e", true},
                  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
