#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core-algo/chunking/secret_mask.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::core_algo;

const std::string kGithub = "ghp_" + std::string(36, 'a');
const std::string kAws = "AKIA" + std::string("ABCDEFGHIJ234567");
const std::string kSlack = "xoxb-1234567890-abcdef";
const std::string kGoogle = "AIza" + std::string(35, 'Q');
const std::string kStripe = "sk_live_" + std::string(24, 'z');
const std::string kAnthropic = "sk-ant-api03-" + std::string(20, 'k');

using Kinds = std::vector<std::string_view>;

TEST(SecretMask, TokenDetectorsMaskWholeMatches) {
  struct Case {
    std::string input;
    std::string output;
    Kinds kinds;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {"nothing secret here", "nothing secret here", {}},
      {"aws " + kAws + " end", "aws [secret removed] end", {"an AWS access key id"}},
      {"aws " + kAws + "X", "aws " + kAws + "X", {}},  // 17 characters: no boundary
      {"token " + kGithub, "token [secret removed]", {"a GitHub token"}},
      {"gho_" + std::string(35, 'b'), "gho_" + std::string(35, 'b'), {}},  // 35 is too short
      {"slack:" + kSlack, "slack:[secret removed]", {"a Slack token"}},
      {"key=" + kGoogle + ".", "key=[secret removed].", {"a Google API key"}},
      {"stripe " + kStripe, "stripe [secret removed]", {"a Stripe live key"}},
      {"sk_test_" + std::string(30, 'z'), "sk_test_" + std::string(30, 'z'), {}},
      {kAnthropic + "_and-more", "[secret removed]", {"an Anthropic API key"}},
  };
  for (const Case& c : cases) {
    MaskedText m = mask_secrets(c.input);
    EXPECT_EQ(m.text, c.output) << c.input;
    EXPECT_EQ(m.kinds, c.kinds) << c.input;
  }
}

TEST(SecretMask, AssignmentKeepsNameSeparatorAndQuotes) {
  struct Case {
    std::string input;
    std::string output;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"API_KEY: 'abcdefghij0123456789'", "API_KEY: '[secret removed]'", true},
      {"client-secret=\"a/b+c.d_e-f0123456789\"", "client-secret=\"[secret removed]\"", true},
      {"AccessToken = 'ABCDEFGHIJKLMNOP'", "AccessToken = '[secret removed]'", true},
      {"secretkey:\"0123456789abcdef\"", "secretkey:\"[secret removed]\"", true},
      {"api_key: 'abcdefghij01234'", "api_key: 'abcdefghij01234'", false},  // 15 characters
      {"api_key = abcdefghij0123456789abcdef", "api_key = abcdefghij0123456789abcdef", false},  // unquoted
      {"myapi_key='abcdefghij0123456789'", "myapi_key='abcdefghij0123456789'", false},  // no word boundary
  };
  for (const Case& c : cases) {
    MaskedText m = mask_secrets(c.input);
    EXPECT_EQ(m.text, c.output) << c.input;
    EXPECT_EQ(m.kinds, c.masked ? Kinds{"an inline secret/api-key/token assignment"} : Kinds{}) << c.input;
  }
}

TEST(SecretMask, VendorTokenInsideAnAssignmentIsReportedOnce) {
  MaskedText m = mask_secrets("secret_key = \"" + kGithub + "\"");
  EXPECT_EQ(m.text, "secret_key = \"[secret removed]\"");
  EXPECT_EQ(m.kinds, Kinds{"a GitHub token"});
}

TEST(SecretMask, PrivateKeyBlocksKeepBoundariesAndLineCount) {
  const std::string block =
      "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n\nAAAA\r\n   \n-----END RSA PRIVATE KEY-----\nafter";
  MaskedText m = mask_secrets(block);
  EXPECT_EQ(m.text,
            "before\n-----BEGIN RSA PRIVATE KEY-----\n[secret removed]\n\n[secret removed]\n   \n"
            "-----END RSA PRIVATE KEY-----\nafter");
  EXPECT_EQ(m.kinds, Kinds{"a private key block"});

  // Without a closing boundary everything to the end of the text goes.
  MaskedText open = mask_secrets("x\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg\nAAAA\n");
  EXPECT_EQ(open.text, "x\n-----BEGIN OPENSSH PRIVATE KEY-----\n[secret removed]\n[secret removed]\n");

  // Two blocks, kinds listed once, the key block first whatever the order in the text.
  MaskedText two = mask_secrets(kAws + "\n-----BEGIN PRIVATE KEY-----\nk1\n-----END PRIVATE KEY-----\n" +
                                "-----BEGIN EC PRIVATE KEY-----\nk2\n-----END EC PRIVATE KEY-----\n" + kGithub + " " +
                                kAws);
  EXPECT_EQ(two.text,
            "[secret removed]\n-----BEGIN PRIVATE KEY-----\n[secret removed]\n-----END PRIVATE KEY-----\n"
            "-----BEGIN EC PRIVATE KEY-----\n[secret removed]\n-----END EC PRIVATE KEY-----\n"
            "[secret removed] [secret removed]");
  EXPECT_EQ(two.kinds, (Kinds{"a private key block", "an AWS access key id", "a GitHub token"}));
}

TEST(SecretMask, MaskedTextMasksToItselfWithNothingFound) {
  const std::string texts[] = {
      "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n\nAAAA\r\n   \n-----END RSA PRIVATE KEY-----\nafter",
      "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg\nAAAA\n",
      "api_key = '" + std::string(20, 'a') + "' and " + kGithub,
      // The token takes the first block's opening boundary, which leaves the
      // last boundary to open a block of its own.
      "xoxb------BEGIN PRIVATE KEY----------END PRIVATE KEY-----BEGIN PRIVATE KEY-----B",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const MaskedText first = mask_secrets(text);
    ASSERT_FALSE(first.kinds.empty());
    const MaskedText again = mask_secrets(first.text);
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(again.kinds, Kinds{});
  }
}

TEST(SecretMask, SafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { outputs[static_cast<std::size_t>(i)] = mask_secrets("t " + kStripe).text; });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outputs) EXPECT_EQ(o, "t [secret removed]");
}

}  // namespace BV_UNITY_ID
}  // namespace
