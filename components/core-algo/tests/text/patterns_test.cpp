#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/built_once.hpp"
#include "core-algo/text/patterns.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct PatternCase {
  const char* name;
  const Regex& (*get)();
  std::string hit;
  std::string miss;
};

// One matching and one non-matching input per built-in pattern; the misses
// are chosen where a careless translation of the pattern would still match.
TEST(TextPatterns, EveryBuiltInPatternMatchesAndMisses) {
  const PatternCase cases[] = {
      {"role marker", role_marker_pattern, "please [ System  Override ] now", "[system] override"},
      {"role marker line end", role_marker_pattern, "intro\nrole: system\nmore", "role: systems analyst"},
      {"definition", definition_line_pattern, "TCP/IP means a protocol suite", "TCP is\nsplit\nhere"},
      {"possessive", possessive_question_pattern, "What is Alice's role?", "What is alice's role? Tell me"},
      {"role relation", role_relation_pattern, "She is the Head of Sales", "the headset of the phone"},
      {"role relation possessive", role_relation_pattern, "acme's vendor was late", "acme's vendors"},
      {"role question", role_question_pattern, "Who is the project lead for billing", "so who is the lead for billing"},
      {"supersession", supersession_pattern, "this replaces the old plan", "replacesx"},
      {"supersession current)", supersession_pattern, "version 2 (xcurrent)", "current"},
      {"past reference", past_reference_pattern, "what was it in 2019", "what is it in 2119"},
      {"past reference ascii boundary", past_reference_pattern, "\xC3\xA9old", "olds"},
      {"earlier version", earlier_version_pattern, "prior to v2", "priority"},
      {"outdated statement", outdated_statement_pattern, "this policy is no longer valid", "no longer valued"},
      {"outdated replaced by", outdated_statement_pattern, "it was replaced by v3", "it was replaced"},
      {"html tag", html_tag_pattern, "a <code class=\"x\">b</code>", "a < b > c and <B>"},
      {"private key", private_key_block_pattern, "-----BEGIN RSA PRIVATE KEY-----\nabc\n", "-----BEGIN PUBLIC KEY-----"},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.get().is_match(c.hit)) << c.hit;
    EXPECT_FALSE(c.get().is_match(c.miss)) << c.miss;
  }
}

TEST(TextPatterns, DefinitionLineTakesTheShortestSubject) {
  auto c = definition_line_pattern().captures("Kubernetes is a container orchestrator");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->named("subject"), "Kubernetes");
  EXPECT_EQ(c->named("rest"), "a container orchestrator");
  c = definition_line_pattern().captures("Kubernetes is what runs it is cheap");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->named("subject"), "Kubernetes");
  EXPECT_EQ(c->named("rest"), "what runs it is cheap");
}

TEST(TextPatterns, PossessiveQuestionWithTypographicApostrophe) {
  auto c = possessive_question_pattern().captures("What is Alice\xE2\x80\x99s favourite tool?");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->group(1), "Alice");
  EXPECT_EQ(c->group(2), "favourite tool");
  c = possessive_question_pattern().captures("Is it Project Atlas' main goal ?  ");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->group(1), "Project Atlas");
  EXPECT_EQ(c->group(2), "main goal");
}

TEST(TextPatterns, RoleQuestionGroupIsLazy) {
  auto c = role_question_pattern().captures("who was the technical lead on the project");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->group(1), "technical lead");
}

struct FirstMatchCase {
  std::string q;
  std::size_t which;  // index of the first pattern that matches; the list size = none
  std::string a, b;   // its groups 1 and 2
};

void expect_first_match(const std::vector<Regex>& pats, std::span<const FirstMatchCase> cases) {
  for (const FirstMatchCase& c : cases) {
    SCOPED_TRACE(c.q);
    std::size_t which = pats.size();
    for (std::size_t i = 0; i < pats.size() && which == pats.size(); ++i)
      if (auto m = pats[i].captures(c.q)) {
        which = i;
        EXPECT_EQ(m->group(1), c.a);
        EXPECT_EQ(m->group(2), c.b);
      }
    EXPECT_EQ(which, c.which);
  }
}

TEST(TextPatterns, ComparisonPairPatternsInOrder) {
  const FirstMatchCase cases[] = {
      {"what is the difference between tcp and udp", 0, "tcp", "udp"},
      {"can you compare tea with coffee", 1, "tea", "coffee"},
      {"how does rust differ from go", 2, "rust", "go"},
      {"tea vs coffee", 3, "tea", "coffee"},
      {"is tea better than coffee", 4, "", ""},
      {"THE DIFFERENCE BETWEEN TCP AND UDP", 4, "", ""},  // written for lower-cased text
  };
  ASSERT_EQ(comparison_pair_patterns().size(), 4u);
  expect_first_match(comparison_pair_patterns(), cases);
}

TEST(TextPatterns, ComparisonQuestionPatternsIgnoreCaseAndEndPunctuation) {
  const FirstMatchCase cases[] = {
      {"What's the Difference between TCP vs. UDP?!", 0, "TCP", "UDP"},
      {"Please contrast Rust with Go.", 1, "Rust", "Go"},
      {"How do cats differ from dogs ?\n", 2, "cats", "dogs"},
      {"Which is faster, Rust or Go?", 3, "", ""},
  };
  ASSERT_EQ(comparison_question_patterns().size(), 3u);
  expect_first_match(comparison_question_patterns(), cases);
}

TEST(TextPatterns, PrivateKeyBlockGroups) {
  const std::string text = "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n\nBBB\n-----END OPENSSH PRIVATE KEY-----\ny";
  auto c = private_key_block_pattern().captures(text);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->group(1), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(c->group(2), "\nAAA\n\nBBB\n");
  EXPECT_EQ(c->group(3), "-----END OPENSSH PRIVATE KEY-----");
  c = private_key_block_pattern().captures("-----BEGIN PRIVATE KEY-----\nAAA");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->group(2), "\nAAA");
  EXPECT_EQ(c->group(3), "");
}

TEST(TextPatterns, HtmlTagReplacement) {
  EXPECT_EQ(html_tag_pattern().replace_all("Parses the <b>config</b> <br/>x", ""), "Parses the config <br/>x");
}

TEST(TextPatterns, BuiltinCompileFailureCarriesTheStaticMessage) {
  auto r = compile_builtin_pattern("(", kStaticRegex);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("static regex: ", 0), 0u) << r.error();
  const std::string_view list[] = {"a", "b(", "c"};
  auto l = compile_builtin_patterns(list);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().rfind("static pattern compiles: ", 0), 0u) << l.error();
}

TEST(TextPatterns, StaticTableBuiltOnceFromTwoThreads) {
  static std::atomic<int> builds{0};
  std::atomic<bool> go{false};
  const std::vector<Regex>* seen[2] = {nullptr, nullptr};
  auto body = [&](int k) {
    while (!go.load()) std::this_thread::yield();
    seen[k] = &built_once("two-thread table", [] {
      ++builds;
      // Widens the window in which the second thread arrives mid-build.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string_view ps[] = {"a+", "b+"};
      return compile_builtin_patterns(ps);
    });
  };
  std::thread t1(body, 0), t2(body, 1);
  go = true;
  t1.join();
  t2.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->size(), 2u);

  // The library's own accessors hand every thread the same object.
  const Regex* a = nullptr;
  const Regex* b = nullptr;
  std::thread u1([&] { a = &role_marker_pattern(); }), u2([&] { b = &role_marker_pattern(); });
  u1.join();
  u2.join();
  EXPECT_EQ(a, b);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
