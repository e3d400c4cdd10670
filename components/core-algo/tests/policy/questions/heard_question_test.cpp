/*
 * Checks how a question heard through speech recognition is corrected from the text passages at
 * hand. One function swaps sound-alike words, joins spelled-out letters and restores capitals; the
 * other rebuilds technical terms and words that were split in two. Both change the question only
 * where a passage supplies the evidence, so without passages the text comes back as it was,
 * spacing included.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/policy/questions/heard_question.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Passages = std::vector<std::string_view>;

// A sound-alike is replaced when the passages contain its partner but not the heard word itself:
// "cue" becomes "queue" until a passage also says "cue". For spelled-out letters the longest known
// form wins, so "X Y Z" becomes "XYZ" even though "XY" is present. A leading "a" or "I" is left as
// an ordinary word.
TEST(QuestionsHeard, CanonicalForms) {
  struct Case {
    const char* question;
    Passages passages;
    const char* expected;
  };
  // A capital is copied only on good evidence. Kafka in two of three spellings is enough, one of
  // three is not. Words at the start of a sentence, heading, list item or table cell, or after a
  // colon, prove nothing, since they are capitalised anyway. A question that already has a
  // capitalised name like "Redis" is left alone, but an all-capitals "IBM" does not prevent the
  // change.
  const Case cases[] = {
      // Homophones.
      {"how does the cue work", {"The queue holds messages."}, "how does the queue work"},
      {"how does the cue work", {"The queue holds messages.", "Take your cue from me."}, "how does the cue work"},
      {"clear the cash please", {"We cache results in Redis."}, "clear the cache please"},
      {"is the (cue), full", {"The queue holds messages."}, "is the (queue), full"},
      {"is the Cue full", {"The queue holds messages."}, "is the Cue full"},
      {"how do cues work", {"Our QUEUE is slow."}, "how do queues work"},
      {"how does the cue work", {"Our QUEUE is slow, the QUEUE waits."}, "how does the QUEUE work"},
      // Acronyms.
      {"what is a P R", {"Every PR needs review."}, "what is a PR"},
      {"the P r.", {"PR"}, "the PR."},
      {"the Pr R", {"PRR"}, "the PRR"},
      {"the a P and I P", {"AP and IP"}, "the a P and I P"},
      {"the X Y Z", {"XY and XYZ"}, "the XYZ"},
      {"what is e mail", {"Send an email to us."}, "what is e mail"},
      {"what is I OS", {"IOS"}, "what is I OS"},
      {"what is a B testing", {"AB testing"}, "what is a B testing"},
      // Capitalisation.
      {"how do we use redis here", {"We use Redis for caching.", "Redis is fast."}, "how do we use Redis here"},
      {"what about kafka", {"We use Kafka and KAFKA and kafka."}, "what about kafka"},
      {"what about kafka", {"We use Kafka and KAFKA and Kafka."}, "what about Kafka"},
      {"tell me about Redis and kafka", {"We use Kafka and Kafka."}, "tell me about Redis and kafka"},
      {"is postgres ok", {"# Postgres notes\n- Postgres is ok\n1. Postgres rocks\n| Postgres |\nNote: Postgres"},
       "is postgres ok"},
      {"is postgres ok", {"We said, Postgres is fine"}, "is Postgres ok"},
      {"is (postgres) ok?", {"we run Postgres daily"}, "is (Postgres) ok?"},
      {"what about kafka's log", {"We like Kafka\u2019s design and Kafka."}, "what about Kafka's log"},
      {"is x ok", {"we use X daily"}, "is x ok"},
      {"is postgres from IBM", {"we run Postgres daily"}, "is Postgres from IBM"},
      // Nothing to apply.
      {"  how  does it work ", {}, "  how  does it work "},
      {"", {"The queue."}, ""},
  };
  // Punctuation around a replaced word stays in place, as in "(cue)," turning into "(queue),".
  for (const auto& c : cases) EXPECT_EQ(homophone_canonical_form(c.question, c.passages), c.expected) << c.question;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// Spoken words are matched against terms from the passages, including forms said aloud such as
// "node dot js" and "c sharp". With both a::b and a::b::c available, the first passage decides:
// the same question gives "a::b c" or "a::b::c" depending on their order. Between overlapping
// terms the one further left in the question wins, so "aa bb cc" becomes "aa.bb cc".
TEST(QuestionsHeard, SpokenTermsAndSplitWords) {
  struct Case {
    const char* question;
    std::vector<std::string_view> passages;
    const char* expected;
  };
  // Split words are joined when the passage has the whole word, and the passage's spelling is
  // used, so "Data Base" becomes "database". A comma between the halves or an opening bracket
  // before them prevents it, a closing question mark does not. "post gres" stays split because the
  // passage also contains that form, and the short "da ta" is not joined.
  const Case cases[] = {
      {"What is Node JS?", {"Node.js"}, "What is Node.js?"},
      {"what is node dot js", {"we run node.js"}, "what is node.js"},
      {"(aa bb)?", {"aa::bb"}, "(aa::bb)?"},
      {"aa bb cc", {"bb.cc aa.bb"}, "aa.bb cc"},
      {"node  js", {"Node.js"}, "node  js"},
      {"c sharp vs x plus plus", {"C# and X++"}, "C# vs X++"},
      {"a b c", {"a::b", "a::b::c"}, "a::b c"},
      {"a b c", {"a::b::c", "a::b"}, "a::b::c"},
      {"foo b  ar", {"foo::b__ar"}, "foo::b__ar"},
      {"what is node js and node.js", {"Node.js"}, "what is Node.js and node.js"},
      {"is (c sharp) ok", {"(C#)"}, "is (C#) ok"},
      {"x y", {"x.y e.g. e-mail 3# X+ F#/X++ foo::::bar web3.js foo.bar.baz"}, "x y"},
      {"what is data base?", {"the database"}, "what is database?"},
      {"Data Base", {"the database"}, "database"},
      {"da tabase", {"the database"}, "database"},
      {"(data base)", {"the database"}, "(data base)"},
      {"data, base", {"the database"}, "data, base"},
      {"post gres", {"postgres and Post Gres"}, "post gres"},
      {"da ta", {"data"}, "da ta"},
      {"what is data bas\u00E9?", {"databas\u00E9"}, "what is databas\u00E9?"},
      {"what is ab \u00FC", {"ab.\u00FC"}, "what is ab.\u00FC"},
      {"  spaced  out  ", {}, "  spaced  out  "},
      {"", {"Node.js"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_heard_question(c.question, c.passages), c.expected) << c.question;
}

TEST(QuestionsHeard, HarvestTrimsTokens) {
  // The same term appears bracketed, followed by a comma, in lowercase, with trailing dots, in
  // curly quotes and with a possessive ending, so trimming and duplicate removal are tested
  // together.
  const std::vector<std::string_view> passages = {"(C#), C#, c#... (x++) Node.js. \u201Cab.cd\u201D ab.cd's"};
  const std::vector<SpokenTerm> terms = harvest_spoken_terms(passages);
  std::vector<std::string> written;
  for (const SpokenTerm& t : terms) written.push_back(t.written);
  // The three spellings of C# collapse into the first one seen. Node.js and ab.cd appear twice
  // because a term with a dot is stored in more than one spoken form, one of them with the word
  // "dot".
  EXPECT_EQ(written, (std::vector<std::string>{"C#", "x++", "Node.js", "Node.js", "ab.cd", "ab.cd"}));
  // The size must be confirmed before entries 0 and 3 are read, since an out-of-range index would
  // be undefined behaviour.
  ASSERT_EQ(terms.size(), 6u);
  EXPECT_EQ(terms[0].spoken, (std::vector<std::string>{"c", "sharp"}));
  EXPECT_EQ(terms[3].spoken, (std::vector<std::string>{"node", "dot", "js"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
