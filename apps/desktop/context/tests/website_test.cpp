// The public website inside the built table: every file of its lists is
// served under the program's scheme as itself (never through the start-page
// fallback) and with its content type, every page of its site map is found
// at its own key with its own policy sources, and every screenshot a page
// shows is a WebP file of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "context/built_front_end.hpp"
#include "context/config.hpp"
#include "context/front_end.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::context;

const FrontEndServer& server() {
  static const FrontEndServer s(std::make_shared<EmbeddedFrontEnd>(built_front_end()), built_in_configuration().security,
                                "app://localhost");
  return s;
}

std::set<std::string> keys() {
  std::set<std::string> out;
  for (const auto& e : EmbeddedFrontEnd(built_front_end()).entries()) out.insert(std::string(e.key));
  return out;
}

TEST(Website, EveryFileOfItsListsIsServedAsItselfWithItsType) {
  struct Case {
    std::string_view path, key, type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/404.html", "/404.html", "text/html"},
      {"/changelog/", "/changelog/index.html", "text/html"},
      {"/compare/general-ai-chat-assistants", "/compare/general-ai-chat-assistants/index.html", "text/html"},
      {"/contact", "/contact/index.html", "text/html"},
      {"/facts", "/facts/index.html", "text/html"},
      {"/faq/", "/faq/index.html", "text/html"},
      {"/how-it-works", "/how-it-works/index.html", "text/html"},
      {"/install", "/install/index.html", "text/html"},
      {"/open-source", "/open-source/index.html", "text/html"},
      {"/participant-request", "/participant-request/index.html", "text/html"},
      {"/privacy-and-security", "/privacy-and-security/index.html", "text/html"},
      {"/product-tour", "/product-tour/index.html", "text/html"},
      {"/security", "/security/index.html", "text/html"},
      {"/signin", "/signin/index.html", "text/html"},
      {"/tools/star-answer-builder", "/tools/star-answer-builder/index.html", "text/html"},
      {"/guides/", "/guides/index.html", "text/html"},
      {"/help", "/help/index.html", "text/html"},
      {"/use-cases", "/use-cases/index.html", "text/html"},
      {"/legal/cookies", "/legal/cookies/index.html", "text/html"},
      {"/legal/privacy-policy", "/legal/privacy-policy/index.html", "text/html"},
      {"/legal/terms", "/legal/terms/index.html", "text/html"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/icons/apple-touch-icon.png", "/icons/apple-touch-icon.png", "image/png"},
      {"/icons/icon-192.png", "/icons/icon-192.png", "image/png"},
      {"/icons/icon-512.png", "/icons/icon-512.png", "image/png"},
      {"/icons/icon-512-maskable.png", "/icons/icon-512-maskable.png", "image/png"},
      {"/tour/ask-light.webp", "/tour/ask-light.webp", "image/webp"},
      {"/tour/ask-dark.webp", "/tour/ask-dark.webp", "image/webp"},
      {"/tour/live-answers-light.webp", "/tour/live-answers-light.webp", "image/webp"},
      {"/tour/live-answers-dark.webp", "/tour/live-answers-dark.webp", "image/webp"},
      {"/tour/phone-light.webp", "/tour/phone-light.webp", "image/webp"},
      {"/tour/phone-dark.webp", "/tour/phone-dark.webp", "image/webp"},
      {"/tour/practice-light.webp", "/tour/practice-light.webp", "image/webp"},
      {"/tour/practice-dark.webp", "/tour/practice-dark.webp", "image/webp"},
      {"/tour/private-light.webp", "/tour/private-light.webp", "image/webp"},
      {"/tour/private-dark.webp", "/tour/private-dark.webp", "image/webp"},
      {"/tour/sources-light.webp", "/tour/sources-light.webp", "image/webp"},
      {"/tour/sources-dark.webp", "/tour/sources-dark.webp", "image/webp"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
      {"/sw.js", "/sw.js", "text/javascript"},
      {"/a/l.js", "/a/l.js", "text/javascript"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      {"/sitemap.xml", "/sitemap.xml", "text/xml"},
      {"/llms.txt", "/llms.txt", "text/plain"},
      {"/open-source-licenses.txt", "/open-source-licenses.txt", "text/plain"},
      {"/_headers", "/_headers", "text/html"},
      {"/.well-known/security.txt", "/.well-known/security.txt", "text/plain"},
      {"/downloads/Brisvander-for-macOS-PLACEHOLDER.txt", "/downloads/Brisvander-for-macOS-PLACEHOLDER.txt", "text/plain"},
      {"/downloads/Brisvander-for-Windows-PLACEHOLDER.txt", "/downloads/Brisvander-for-Windows-PLACEHOLDER.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = server().resolve_front_end_file(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
    EXPECT_EQ(r->policy.has_value(), c.key.ends_with(".html")) << c.path;
    EXPECT_FALSE(r->body.empty()) << c.path;
  }
}

TEST(Website, TheSiteVerificationFileHoldsItsOwnName) {
  const std::regex name("^/([0-9a-f]{32})\\.txt$");
  int found = 0;
  for (const auto& key : keys()) {
    std::smatch m;
    if (!std::regex_match(key, m, name)) continue;
    ++found;
    auto r = server().resolve_front_end_file(key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, m[1].str());
    EXPECT_EQ(r->content_type, "text/plain");
  }
  EXPECT_EQ(found, 1);
}

TEST(Website, GuidesHelpAndUseCasesHoldTheirPages) {
  struct Case {
    std::string prefix;
    int pages;
  };
  for (const auto& c : {Case{"/guides/", 34}, Case{"/help/", 9}, Case{"/use-cases/", 7}}) {
    int n = 0;
    for (const auto& key : keys())
      if (key.starts_with(c.prefix) && key.ends_with("/index.html") && key != c.prefix + "index.html") ++n;
    EXPECT_EQ(n, c.pages) << c.prefix;
  }
}

TEST(Website, EveryPageOfTheSiteMapIsFoundAtItsOwnKeyWithItsOwnSources) {
  auto map = server().resolve_front_end_file("/sitemap.xml");
  ASSERT_TRUE(map);
  const std::regex loc("<loc>https://brisvander\\.app([^<]*)</loc>");
  EmbeddedFrontEnd fe(built_front_end());
  const auto global = fe.tables().global_hash_sources.size();
  int pages = 0;
  for (auto it = std::sregex_iterator(map->body.begin(), map->body.end(), loc); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1].str();
    ++pages;
    auto r = server().resolve_front_end_file(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, path == "/" ? "/index.html" : path + "/index.html") << path;
    EXPECT_EQ(r->content_type, "text/html") << path;
    EXPECT_NE(r->body.find("<meta name=\"prerendered-path\" content=\"" + path + "\""), std::string::npos) << path;
    // Its inline scripts are listed for it, after the sources of every script file.
    EXPECT_GT(fe.hash_sources_for_page(r->key).size(), global) << path;
    ASSERT_TRUE(r->policy) << path;
    for (const auto& own : fe.hash_sources_for_page(r->key)) EXPECT_NE(r->policy->find(own.source), std::string::npos) << path;
  }
  EXPECT_GE(pages, 70);
}

TEST(Website, EveryScreenshotAPageShowsIsAWebpFileOfTheTable) {
  const std::regex picture("<(?:img|source)\\s[^>]*?(?:src|srcset)=\"([^\"]+\\.webp)\"", std::regex::icase);
  std::set<std::string> shown, files;
  for (const auto& key : keys()) {
    if (key.ends_with(".webp")) files.insert(key);
    if (!key.ends_with(".html")) continue;
    auto page = server().resolve_front_end_file(key);
    ASSERT_TRUE(page) << key;
    for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), picture); it != std::sregex_iterator(); ++it)
      shown.insert((*it)[1].str());
  }
  for (const auto& path : shown) {
    auto r = server().resolve_front_end_file(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, path);
    EXPECT_EQ(r->content_type, "image/webp") << path;
    EXPECT_FALSE(r->policy) << path;
    ASSERT_GE(r->body.size(), 16u) << path;
    EXPECT_EQ(r->body.substr(0, 4), "RIFF") << path;
    EXPECT_EQ(r->body.substr(8, 4), "WEBP") << path;
  }
  // No picture of the table goes unshown, and the tour has its twelve.
  EXPECT_EQ(shown, files);
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("/tour/"); }), 12);
}

}  // namespace BV_UNITY_ID
}  // namespace
