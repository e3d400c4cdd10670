#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "context/policy.hpp"
#include "support.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::context;

std::map<std::string, std::vector<std::string>> directives(const std::string& header) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start <= header.size()) {
    auto end = header.find("; ", start);
    std::string piece = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::size_t s = 0;
    while (s <= piece.size()) {
      auto sp = piece.find(' ', s);
      words.push_back(piece.substr(s, sp == std::string::npos ? std::string::npos : sp - s));
      if (sp == std::string::npos) break;
      s = sp + 1;
    }
    EXPECT_FALSE(out.contains(words[0])) << "directive twice: " << words[0];
    out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

std::vector<std::string> body_nonces(const std::string& body) {
  std::vector<std::string> out;
  const std::regex re("nonce=\"([0-9]+)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::vector<std::string> header_nonces(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (s.starts_with("'nonce-")) out.push_back(s.substr(7, s.size() - 8));
  return out;
}

ResolvedFile serve(std::string_view path, SecuritySettings security = built_in_configuration().security) {
  FrontEndServer server(std::make_shared<EmbeddedFrontEnd>(fixture_front_end()), std::move(security),
                        "app://localhost");
  auto r = server.resolve_front_end_file(path);
  EXPECT_TRUE(r) << path;
  return *r;
}

TEST(PagePolicy, StartPageNoncesMatchItsBodyAndChangePerRequest) {
  const auto first = serve("/");
  const auto second = serve("/");
  ASSERT_TRUE(first.policy && second.policy);
  const auto d1 = directives(*first.policy), d2 = directives(*second.policy);
  const auto nonces1 = body_nonces(first.body);
  ASSERT_EQ(nonces1.size(), 2u);  // both style elements, in document order
  EXPECT_EQ(header_nonces(d1.at("style-src")), nonces1);
  EXPECT_EQ(d1.at("style-src").front(), "'self'");
  EXPECT_EQ(d1.at("style-src").size(), 3u);
  const auto nonces2 = body_nonces(second.body);
  EXPECT_EQ(header_nonces(d2.at("style-src")), nonces2);
  EXPECT_NE(nonces1, nonces2);
  EXPECT_EQ(first.body.find(kStyleNoncePlaceholder), std::string::npos);
  // Hash sources stay the same from request to request.
  EXPECT_EQ(d1.at("script-src"), d2.at("script-src"));
}

TEST(PagePolicy, ScriptSourcesAreTheGlobalListThenThePagesOwn) {
  const auto page = serve("/index.html");
  const auto d = directives(*page.policy);
  const auto& script = d.at("script-src");
  const std::string js = bv::context::testing::read_fixture("assets/app-AbCd1234.js");
  const auto digest = bv::Sha256().update(js).finish();
  const std::string app_js = "'sha256-" + bv::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) + "'";
  ASSERT_EQ(script.size(), 2u + 2u + 2u);  // 'self' 'wasm-unsafe-eval', two files, two inline scripts
  EXPECT_EQ(script[0], "'self'");
  EXPECT_EQ(script[1], "'wasm-unsafe-eval'");
  EXPECT_TRUE(script[2] == app_js || script[3] == app_js);
  const auto theme = bv::Sha256().update("document.documentElement.dataset.theme = \"light\";").finish();
  EXPECT_EQ(script[4], "'sha256-" + bv::base64_encode(std::span<const std::uint8_t>(theme.data(), theme.size())) + "'");
  for (const auto& s : script) EXPECT_EQ(std::count(script.begin(), script.end(), s), 1) << s;
  for (std::size_t i = 2; i < script.size(); ++i) EXPECT_EQ(script[i].size(), 53u);

  // A page without an entry of its own, or without styles, gets the global sources only.
  const auto help = serve("/help/");
  const auto dh = directives(*help.policy);
  EXPECT_EQ(dh.at("script-src").size(), 4u);
  EXPECT_EQ(dh.at("style-src"), std::vector<std::string>{"'self'"});
  const auto nf = serve("/404.html");
  EXPECT_EQ(directives(*nf.policy).at("script-src").size(), 5u);
}

TEST(PagePolicy, DirectivesThatGetNothingKeepTheirConfiguredSources) {
  const auto d = directives(*serve("/").policy);
  const auto configured = directives(built_in_content_policy());
  EXPECT_EQ(d.size(), configured.size());
  for (const auto& [name, sources] : configured) {
    if (name == "script-src" || name == "style-src") continue;
    EXPECT_EQ(d.at(name), sources) << name;
  }
  EXPECT_EQ(d.at("object-src"), std::vector<std::string>{"'none'"});
}

TEST(PagePolicy, ConnectSrcNamesTheAccountServiceOnlyWhenItIsRemote) {
  using Sources = std::vector<std::string>;
  const Sources common = {std::string(kDownloadsOrigin), std::string(kCommandOrigin), std::string(kCommandHttpOrigin)};
  auto with = [&](Sources head) {
    head.insert(head.end(), common.begin(), common.end());
    return head;
  };
  // The built-in service lives under the app's own origin.
  EXPECT_EQ(directives(built_in_content_policy()).at("connect-src"), with({"'self'"}));
  EXPECT_EQ(directives(built_in_content_policy("https://accounts.example.com", "wss://accounts.example.com")).at("connect-src"),
            with({"'self'", "https://accounts.example.com", "wss://accounts.example.com"}));
  const auto d = directives(built_in_content_policy("https://accounts.example.com", "wss://accounts.example.com"));
  EXPECT_EQ(d.at("default-src"), Sources{"'self'"});
  EXPECT_EQ(d.size(), directives(built_in_content_policy()).size());
}

TEST(PagePolicy, ExemptionsLeavePlaceholdersAndDirectivesAsStored) {
  struct Case {
    RewriteExemptions exemptions;
    bool style_kept, script_kept;
  };
  const Case cases[] = {{true, true, true},
                        {std::vector<std::string>{"style-src"}, true, false},
                        {std::vector<std::string>{"script-src"}, false, true}};
  const auto configured = directives(built_in_content_policy());
  for (const auto& c : cases) {
    auto security = built_in_configuration().security;
    security.policy_rewrite_exemptions = c.exemptions;
    const auto page = serve("/", security);
    const auto d = directives(*page.policy);
    EXPECT_EQ(page.body.find(kStyleNoncePlaceholder) != std::string::npos, c.style_kept);
    EXPECT_EQ(d.at("style-src") == configured.at("style-src"), c.style_kept);
    EXPECT_EQ(d.at("script-src") == configured.at("script-src"), c.script_kept);
  }
}

TEST(PagePolicy, ScriptPlaceholdersAndMissingDirectivesAndSelfOnce) {
  SecuritySettings security;
  security.content_policy = "  default-src 'none' ;script-src   'self' https://cdn.test ;";
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>";
  const HashSource sources[] = {{HashKind::Script, "'sha256-a'"}, {HashKind::Style, "'sha256-b'"}};
  std::uint64_t next = 41;
  auto r = apply_page_policy(security, sources, page, [&] { return std::optional<std::uint64_t>(++next); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "<script nonce=\"42\"></script>");
  const auto d = directives(r->header);
  EXPECT_EQ(d.at("default-src"), std::vector<std::string>{"'none'"});
  EXPECT_EQ(d.at("script-src"), (std::vector<std::string>{"'self'", "https://cdn.test", "'nonce-42'", "'sha256-a'"}));
  EXPECT_EQ(d.at("style-src"), (std::vector<std::string>{"'self'", "'sha256-b'"}));
}

TEST(PagePolicy, AFailingRandomSourceSendsNoPage) {
  SecuritySettings security = built_in_configuration().security;
  const std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\"></style>";
  auto r = apply_page_policy(security, {}, page, [] { return std::optional<std::uint64_t>{}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to get random bytes");
  FrontEndServer server(std::make_shared<EmbeddedFrontEnd>(fixture_front_end()), security, "app://localhost",
                        [] { return std::optional<std::uint64_t>{}; });
  const auto resp = server.serve_front_end("app://localhost/");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "failed to get random bytes");
  // Files that are no page need no randomness.
  EXPECT_EQ(server.serve_front_end("app://localhost/sw.js").status, 200);
}

}  // namespace BV_UNITY_ID
}  // namespace
