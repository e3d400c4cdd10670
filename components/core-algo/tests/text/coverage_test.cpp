/*
 * Pins down how text is cut into words, both for the normalised coverage tokens and for several
 * plainer splitters. The coverage tokens drop stop words, turn some number words into digits and
 * shorten endings. The splitters differ in how they treat case, apostrophes and hyphens, so one
 * cannot replace another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-algo/text/coverage.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Words = std::vector<std::string>;

TEST(TextCoverage, TokensTable) {
  struct Case {
    std::string in;
    Words want;
  };
  // Short words keep their endings: "users" loses its s, but "logs" and "uses" do not, nor does
  // "class" with its double s. Two-character pieces such as "x2" are dropped, while the single
  // digit "5" stays.
  const Case cases[] = {
      {"Twenty users hit the cache", {"20", "user", "hit", "cache"}},
      {"It took 5 mins and 10 secs", {"took", "5", "minute", "10", "second"}},
      {"Writing logs", {"writ", "logs"}},
      {"processed status access", {"process", "statu", "access"}},
      {"caching cached using uses class bus", {"cach", "cach", "using", "uses", "class", "bus"}},
      {"I/O, AI, x2, k8s", {"k8s"}},
      {"One", {"1"}},
      {"the one", {"1"}},
      {"don't", {"don"}},
      {"", {}},
      {"?!, ...", {}},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 caf\xC3\xA9", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "caf\xC3\xA9"}},  // final sigma
      {"7 42 thirteen", {"7", "42", "thirteen"}},
  };
  for (const Case& c : cases) EXPECT_EQ(coverage_tokens(c.in), c.want) << c.in;
  EXPECT_EQ(coverage_token_set("cache the cache users hits"), (WordSet{"cache", "user", "hits"}));
  // "cache" occurs twice and goes; the rest keep their order.
  EXPECT_EQ(once_only_tokens("cache miss then cache hit"), (Words{"miss", "hit"}));
}

TEST(TextCoverage, SplittersTable) {
  using Split = std::vector<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Split split;
    std::string in;
    Words want;
  };
  // The heading separator needs spaces around it, and empty parts vanish. The literal before "b"
  // is split because the hex escape would otherwise take in the b as another digit.
  const Case cases[] = {
      {"keep apostrophes", words_keep_apostrophes, "Don't stop, Bob\xE2\x80\x99s car!", {"Don't", "stop", "Bob\xE2\x80\x99s", "car"}},
      {"letters digits", words_letters_digits, "Don't x2-y", {"Don", "t", "x2", "y"}},
      {"space punctuation", split_on_space_and_punctuation, "Hello, World!  Yes.", {"hello", "world", "yes"}},
      {"space punctuation keeps hyphen", split_on_space_and_punctuation, "A-B;c", {"a-b", "c"}},
      {"alphanumeric", alphanumeric_words, "\xC4\xB0stanbul, K8S!", {"i\xCC\x87stanbul", "k8s"}},
      {"alphanumeric empty", alphanumeric_words, "--", {}},
      {"heading path", heading_path_parts, " Guide \xE2\x80\xBA  \xE2\x80\xBA Setup \xE2\x80\xBA ", {"Guide", "Setup"}},
      {"heading path no separator", heading_path_parts, "a\xE2\x80\xBA" "b", {"a\xE2\x80\xBA" "b"}},
      {"initialisms", lowercase_pattern_pieces, "Use the API (REST) or gRPC", {"api", "rest"}},
      {"initialisms length", lowercase_pattern_pieces, "I ABCDEF NASA's AB", {"ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.split(c.in), c.want) << c.name;
  EXPECT_EQ(lowercase_word_set("The the THE x-1"), (WordSet{"the", "x", "1"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
