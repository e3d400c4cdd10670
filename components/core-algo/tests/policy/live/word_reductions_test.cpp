/*
 * Checks the small filters that cut word lists, clauses, lines and sentence spans down to the
 * parts worth keeping. Most take a list and return the survivors in their original order, so the
 * expected lists check order as well as content. One filter also updates a set owned by the
 * caller, which carries its effect from one call to the next.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core-algo/policy/live/word_reductions.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;

TEST(LivePolicyWordReductions, DistinctivePassageTermsDropStopWordsAndCommonTerms) {
  struct Case {
    const char* name;
    Words terms;
    std::vector<Words> lists;
    Words expected;
  };
  // A term goes when it matches words in more than half of the lists, so with a single list one
  // match is enough to remove it. With two lists one match is only half: "shard" is one
  // substitution from "shxrd" but two edits from "sherds", and stays. "Which" survives because
  // stop words are compared with case.
  const Case cases[] = {
      {"stop words go, frequency off without lists", {"which", "cache", "exactly", "Which"}, {}, {"cache", "Which"}},
      {"one matching list of one is more than half", {"cache"}, {{"cache"}}, {}},
      {"one of two is not more than half", {"cache"}, {{"cache"}, {"disk"}}, {"cache"}},
      {"two of three matched", {"cache", "disk"}, {{"cached"}, {"caches", "disk"}, {"ram"}}, {"disk"}},
      {"a list counts once however many words match", {"cache"}, {{"cache", "caches", "caching"}, {"a"}, {"b"}}, {"cache"}},
      {"five-character prefix", {"deployment"}, {{"deploys"}}, {}},
      {"short words compared whole", {"api"}, {{"apis"}}, {"api"}},
      {"one substitution apart", {"kafka"}, {{"kafke"}}, {}},
      {"one deletion apart", {"shard"}, {{"shards"}}, {}},
      {"two edits apart", {"shard"}, {{"shxrd"}, {"sherds"}}, {"shard"}},
      {"lengths differ by two", {"queue"}, {{"qu"}, {"queuers"}}, {"queue"}},
      {"characters, not bytes", {"größe"}, {{"größer"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_distinctive_passage_terms(c.terms, c.lists), c.expected) << c.name;
}

TEST(LivePolicyWordReductions, NewQueryTermsShareTheSeenSetAcrossCalls) {
  std::unordered_set<std::string> seen;
  // Length is counted in characters, so "é" is refused like "x" although it takes two bytes in
  // UTF-8.
  EXPECT_EQ(keep_new_query_terms({"cache", "cache", "x", "é", "the", "ttl"}, seen), (Words{"cache", "ttl"}));
  // Terms refused by length or stop word never enter the set.
  EXPECT_EQ(seen, (std::unordered_set<std::string>{"cache", "ttl"}));
  // "ttl" is refused because the first call put it in the set. "per" is a stop word but "Per" is
  // not, so two terms are added to the two already there.
  EXPECT_EQ(keep_new_query_terms({"ttl", "évé", "per", "Per"}, seen), (Words{"évé", "Per"}));
  EXPECT_EQ(seen.size(), 4u);
}

TEST(LivePolicyWordReductions, SingleListRules) {
  struct Case {
    const char* name;
    Words (*reduce)(Words);
    Words in;
    Words expected;
  };
  // Capitals matter: "Not" and "MB" pass unchanged while "kb" is expanded. "don" and "t" are the
  // halves of a split "don't", and the plural "hrs" becomes the singular "hour".
  const Case cases[] = {
      {"question content words", keep_question_content_words,
       {"how", "do", "we", "shard", "the", "data", "with", "its", "API", "été", "ab"},
       {"shard", "data", "API", "été"}},
      {"negation pieces", drop_negation_pieces,
       {"don", "t", "skip", "skipping", "the", "cache", "Not", "shouldn", "can"},
       {"the", "cache", "Not", "can"}},
      {"unit abbreviations", expand_unit_abbreviations,
       {"5", "ms", "per", "hrs", "MB", "kb", "minutes", "sec"},
       {"5", "millisecond", "per", "hour", "MB", "kilobyte", "minutes", "second"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reduce(c.in), c.expected) << c.name;
}

TEST(LivePolicyWordReductions, CommonTermsAreThoseInMoreThanHalfTheItems) {
  const std::vector<std::string_view> texts = {"The Cache layer holds sessions", "cache-aside reads", "disk writes",
                                               "cached pages"};
  // "cache" is a whole word in two of four texts (not "cached"): kept; "the"
  // in one; "reads" in one.
  EXPECT_EQ(drop_common_terms({"cache", "the", "reads"}, texts), (Words{"cache", "the", "reads"}));
  const std::vector<std::string_view> three = {"CACHE hit", "a cache miss", "disk"};
  // Case is ignored here, so "cache" is in two of three texts and goes; the others are in one
  // each.
  EXPECT_EQ(drop_common_terms({"cache", "disk", "miss"}, three), (Words{"disk", "miss"}));
  EXPECT_EQ(drop_common_terms({"cache"}, {}), (Words{"cache"}));
}

TEST(LivePolicyWordReductions, InformativeClauses) {
  struct Case {
    Words query;
    std::string clause;
    bool kept;
  };
  // To stay, a clause needs a lower-case letter and something the query lacks. "the port is 8080"
  // brings a new number, while "the port" adds only a stop word to the query term.
  const Case cases[] = {
      {{"port"}, "the port is 8080", true},
      {{"port"}, "the port", false},
      {{"port"}, "TLS ONLY", false},
      {{"port"}, "other settings", true},
      {{"port", "8080"}, "the port 8080", false},   // its only number is a query term
      {{"http-2"}, "use HTTP-2 here", false},        // hyphenated words stay whole
      {{"port"}, "PORT 443", false},                 // a number, but no lower-case letter
      {{}, "the port", true},
      {{"port"}, "--- ...", false},                  // no letter at all
      {{"port"}, "", false},
  };
  for (const Case& c : cases) {
    const Words got = keep_informative_clauses({c.clause}, c.query);
    EXPECT_EQ(got.size() == 1, c.kept) << c.clause;
  }
}

TEST(LivePolicyWordReductions, NearSetTerms) {
  const std::set<std::string> set = {"deploy", "ab"};
  // "deploys" and "dep" go because one word begins the other and the lengths are close, but
  // "deployment", four characters longer than "deploy", stays. "ab" goes as an exact member, yet
  // is too short to take "abc" with it. "redeploy" has a different beginning.
  EXPECT_EQ(drop_near_set_terms({"deployment", "deploys", "dep", "de", "deploy", "ab", "abc", "redeploy", "deplo"}, set),
            (Words{"deployment", "de", "abc", "redeploy"}));
  EXPECT_EQ(drop_near_set_terms({"cache"}, {}), (Words{"cache"}));
}

// Hash marks without a space after them make no heading, so the "#hashtag" line is judged as
// prose.
TEST(LivePolicyWordReductions, ProseLines) {
  // Headings and titles go whatever their length; other lines need more
  // than two coverage tokens.
  EXPECT_EQ(keep_prose_lines({"## Deploying the service safely", "Deployment Guide Overview", "the cache layer",
                              "cache layer sizes", "#hashtag words stay here"}),
            (Words{"cache layer sizes", "#hashtag words stay here"}));
}

TEST(LivePolicyWordReductions, SentenceSpanTextsDropMarkersAndSymbolOnlySpans) {
  auto span = [](std::string text) { return SentenceSpan{"src", std::move(text), 0, 0, 0}; };
  EXPECT_EQ(sentence_span_texts({span("1."), span("(a)"), span("---"), span("2)"), span("12.)."), span("3.5"),
                                 span("2024"), span("Retries back off."), span("\u00e9"), span("\u0663.")}),
            (Words{"(a)", "3.5", "Retries back off.", "\u00e9", "\u0663."}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
