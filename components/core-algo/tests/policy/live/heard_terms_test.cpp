/*
 * Checks the repair of misheard terms in transcribed speech. match_heard_terms compares the heard
 * text with reference material and a vocabulary of ordinary words and returns pairs of heard and
 * intended spelling; apply_heard_terms then writes those pairs into the text. The tests cover each
 * step alone and then both in sequence, which is the order the second step depends on. A last test
 * covers reading a vocabulary from lines of text.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core-algo/policy/live/heard_terms.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Replacements = std::vector<HeardTermReplacement>;

// The string literals are turned into the set's own element type here, so the tests can list plain
// words.
VocabularySet words(std::initializer_list<const char*> list) {
  VocabularySet set;
  for (const char* w : list) set.emplace(w);
  return set;
}

// Ordinary words of the heard texts below.
const VocabularySet& common_words() {
  // Built once and shared by the tests, so a test that needs another word copies the set first.
  // Several entries exist for single rows: "fuzzy" and "fuzz" let a replacement itself be a
  // vocabulary word, and "re" and "dis" show that two known fragments can still be joined. Adding
  // a heard word such as "docka" or "velorix" would make its rows stop matching.
  static const VocabularySet set =
      words({"we",   "run",   "in",  "production", "the",  "is",   "slow", "image", "build", "first", "any", "way",
             "use",  "re",    "dis", "for",        "caching", "data", "base", "and",  "log",  "to",    "portal",
             "talks", "again", "setup", "fine",    "deploy", "on",  "today", "runs", "cluster", "logic", "rules",
             "down",  "restarted", "nodes", "office", "keeps", "cache", "fuzzy", "fuzz"});
  return set;
}

// A plain edit count does not explain these results. "docka" is two edits away from both "docker"
// and "docket", yet only the first is accepted, because a final "a" can be a misheard "er".
// "kubrnts" lacks three vowels of "kubernetes" and still matches, since the consonants agree.
TEST(LivePolicy2HeardTerms, MatchesMisheardTerms) {
  struct Case {
    const char* name;
    const char* heard;
    // Repeats in the material matter, because how often a candidate occurs can decide between two
    // equally near ones.
    std::vector<std::string_view> material;
    Replacements expected;
  };
  // In the tie row "velorex" and "velorax" are one letter away from "velorix" and occur 3 and 2
  // times, which is too close, so nothing is replaced. With 4 against 2 the more frequent one
  // wins. Nearness goes before frequency: "velorex" seen once beats "vlrx" seen three times.
  const Case cases[] = {
      // Split words joined where the material writes them as one.
      {"split word", "we run kuber netes in production", {"We run Kubernetes daily."},
       {{"kuber netes", "kubernetes"}}},
      {"stray fragment joins", "we use re dis for caching", {"Redis keeps the cache."}, {{"re dis", "redis"}}},
      {"two real words", "any way the image is slow", {"Anyway, the image is slow."}, {}},
      {"short joined word", "log in to the portal", {"login into the portal"}, {}},
      {"material pair", "the data base is slow", {"the data base and the database"}, {}},
      // Near misses.
      {"heard a for er", "the docka image is slow", {"Build the docker image first."}, {{"docka", "docker"}}},
      {"possessive heard", "the docka's setup is fine", {"docker"}, {{"docka", "docker"}}},
      {"inflection known", "the dockers image is slow", {"Build the docker image first."}, {}},
      {"other ending", "the docka image is slow", {"docket"}, {}},
      {"sounds alike", "we deploy on kubrnts today", {"Kubernetes runs the cluster."}, {{"kubrnts", "kubernetes"}}},
      {"sounds alike, vowels", "we deploy on alstc today", {"elastic"}, {{"alstc", "elastic"}}},
      {"sounds alike, h and vowel", "we deploy on hlstc today", {"elastic"}, {{"hlstc", "elastic"}}},
      {"sounds alike, other letter", "we deploy on ylstc today", {"elastic"}, {}},
      {"sounds alike, too far", "we deploy on ilstk today", {"elastic"}, {}},
      {"vocabulary candidate", "fozzy logic rules", {"fuzzy logic rules"}, {{"fozzy", "fuzzy"}}},
      {"vocabulary candidate, four bytes", "fozz logic", {"fuzz"}, {}},
      {"material candidate, four bytes", "fozz logic", {"fizz"}, {{"fozz", "fizz"}}},
      {"three bytes", "the dok is slow", {"doks"}, {}},
      {"four bytes", "the dokk is slow", {"doks"}, {{"dokk", "doks"}}},
      // Too close to call, or clearly more frequent.
      {"tie", "velorix is fine", {"velorex velorex velorex", "velorax velorax"}, {}},
      {"twice as frequent", "velorix is fine", {"velorex velorex velorex velorex", "velorax velorax"},
       {{"velorix", "velorex"}}},
      {"frequency first", "velorix is fine", {"velorax velorax velorax velorax velorex velorex"},
       {{"velorix", "velorax"}}},
      {"nearer first", "velorix is fine", {"vlrx vlrx vlrx", "velorex"}, {{"velorix", "velorex"}}},
      {"known inflection", "velorix is fine", {"velorixes velorex"}, {}},
      // Letters beyond a-z are never matched or proposed.
      {"accented heard", "the dock\u00e9r image", {"docker"}, {}},
      {"accented material", "the zurich office", {"Z\u00fcrich office"}, {}},
      // Joined words first, then single words, each heard once.
      {"order and repeats", "docka talks to kuber netes and docka again", {"docker and kubernetes"},
       {{"kuber netes", "kubernetes"}, {"docka", "docker"}}},
      {"no material", "we run kuber netes in production", {}, {}},
      {"no words", "?? 42 !!", {"kubernetes"}, {}},
  };
  for (const auto& c : cases) {
    // The lists are compared in order, so joined pairs must come before single words whatever
    // their place in the heard text.
    EXPECT_EQ(match_heard_terms(c.heard, c.material, common_words()), c.expected) << c.name;
  }
}

// The material stays the same in the first two checks and the vocabulary alone changes the result:
// "server" is taken for a mishearing of "servex" until the vocabulary knows it.
TEST(LivePolicy2HeardTerms, VocabularyDecidesWhatCountsAsHeardRight) {
  const std::vector<std::string_view> material = {"We restarted the servex nodes."};
  EXPECT_EQ(match_heard_terms("the server is down", material, common_words()),
            (Replacements{{"server", "servex"}}));
  // A copy, so that the shared set keeps its words for the other tests.
  VocabularySet with_server = common_words();
  with_server.emplace("server");
  EXPECT_EQ(match_heard_terms("the server is down", material, with_server), Replacements{});
  // An empty vocabulary gives no replacements at all, even for a split word that matches with
  // common_words().
  EXPECT_EQ(match_heard_terms("we run kuber netes in production", std::vector<std::string_view>{"kubernetes"}, {}),
            Replacements{});
  // The vocabulary's own spelling of a joined word is no replacement.
  VocabularySet with_kubernetes = common_words();
  with_kubernetes.emplace("kubernetes");
  EXPECT_EQ(match_heard_terms("we run kuber netes in production", std::vector<std::string_view>{"kubernetes"},
                              with_kubernetes),
            Replacements{});
}

TEST(LivePolicy2HeardTerms, AppliesReplacements) {
  // The first key holds two words and one space, but it also matches a pair in the text that is
  // separated by several spaces.
  const Replacements kube = {{"kuber netes", "kubernetes"}, {"docka", "docker"}};
  struct Case {
    const char* text;
    Replacements replacements;
    const char* expected;
  };
  // Keys match whole words without regard to case, so "dockas" and "docka2" stay. Only the matched
  // letters are exchanged: "DOCKA'S" becomes "docker'S", with the ending kept as heard. A pair
  // wins over its first word even when the single word is listed earlier, so "docka runs" becomes
  // "dockerd".
  const Case cases[] = {
      {"we run kuber netes in production", kube, "we run kubernetes in production"},
      {"we run Kuber   NETES, daily", kube, "we run kubernetes, daily"},
      // Pairs join across spaces only.
      {"we run kuber, netes daily", kube, "we run kuber, netes daily"},
      {"we run kuber\tnetes daily", kube, "we run kuber\tnetes daily"},
      // A possessive and quote marks stay; the stored case is written.
      {"docka's setup", kube, "docker's setup"},
      {"DOCKA'S setup", kube, "docker'S setup"},
      {"the 'docka' image and ''docka", kube, "the 'docker' image and ''docker"},
      {"dockas and docka2 stay", kube, "dockas and docka2 stay"},
      {"Z\u00fcrich docka", kube, "Z\u00fcrich docker"},
      // The first matching entry wins; a pair is tried before its first word.
      {"docka runs", {{"docka", "docker"}, {"docka", "dockers"}}, "docker runs"},
      {"docka runs", {{"docka", "docker"}, {"docka runs", "dockerd"}}, "dockerd"},
      {"keep this as it is", {}, "keep this as it is"},
      {"", kube, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_heard_terms(c.text, c.replacements), c.expected) << c.text;
}

// The matcher reports "docka" without its possessive, and applying the pair must leave the "'s" in
// place. This ties the two steps together: the keys one produces have to be found again by the
// other in the same text.
TEST(LivePolicy2HeardTerms, MatchThenApplyRoundTrip) {
  const std::vector<std::string_view> material = {"Our docker images run on kubernetes."};
  const char* heard = "so the docka's images run on kuber netes?";
  const Replacements found = match_heard_terms(heard, material, common_words());
  EXPECT_EQ(apply_heard_terms(heard, found), "so the docker's images run on kubernetes?");
}

TEST(LivePolicy2HeardTerms, VocabularyLineSet) {
  // Spaces and a carriage return around a word are trimmed, so " the " and "rust\r" are kept.
  // Bracketed and "##" entries, the single letter "a", the capitalised "Docker" and "x9z" with its
  // digit are dropped, as is the blank line.
  const VocabularySet got = vocabulary_line_set("[CLS]\n##ing\n the \na\n Docker\ncloud \nrust\r\nx9z\n\n");
  EXPECT_EQ(got, words({"the", "cloud", "rust"}));
  EXPECT_TRUE(vocabulary_line_set("").empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
