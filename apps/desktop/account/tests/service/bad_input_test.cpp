// What the service answers to everything that is not a well-formed call of
// one of its paths, and to the services only a remote account gives.
#include "service_fixture.hpp"

namespace bv::account::testing {
namespace {
namespace BV_UNITY_ID {

using BadInput = ServiceTest;
using RemoteOnly = ServiceTest;

TEST_F(BadInput, BodiesAndJsonThatCannotBeTakenGetTheirErrors) {
  RouteRequest big;
  big.method = "POST";
  big.path = "/auth/device/start";
  big.body_too_large = true;
  Answer a = answer_of(service_->handle(big));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(code_of(a), "request.too_large");

  struct Case {
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {"{", "request.invalid_json"},
      {"{\"a\":1}}", "request.invalid_json"},
      {std::string(60000, '['), "request.invalid_json"},
      {"\xff\xfe{}", "request.invalid_json"},
      {"[1,2]", "request.invalid"},
      {"\"text\"", "request.invalid"},
      {"null", "request.invalid"},
  };
  for (const auto& c : cases) {
    Answer r = raw("POST", "/auth/device/poll", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 20);
    EXPECT_EQ(code_of(r), c.code) << c.body.substr(0, 20);
  }
  // Deep nesting that is well-formed JSON is still no call.
  std::string deep = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(code_of(raw("POST", "/auth/device/poll", deep)), "request.invalid");
}

TEST_F(BadInput, UnknownPathsAndMethods) {
  TestKey key;
  const std::string token = access_token(sign_in(key));
  EXPECT_EQ(code_of(get("/nothing/here", token)), "not_found");
  EXPECT_EQ(code_of(get("/", token)), "not_found");
  EXPECT_EQ(code_of(get("/auth/device/start/../poll", token)), "not_found");
  EXPECT_EQ(code_of(get("/mex", token)), "not_found");
  Answer wrong = raw("GET", "/auth/device/start", "", token);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(code_of(wrong), "method_not_allowed");
  EXPECT_EQ(raw("PUT", "/me", "{}", token).status, 405);
}

TEST_F(RemoteOnly, ServicesOnlyARemoteAccountGivesAreNotAvailableAtOnce) {
  TestKey key;
  const std::string token = access_token(sign_in(key));
  const std::pair<const char*, const char*> calls[] = {
      {"POST", "/knowledge/local-answer-relay"},
      {"POST", "/transcript-repair/resolve"},
      {"POST", "/live/transcription/token"},
      {"POST", "/prep/sessions/live"},
      {"GET", "/session-files"},
      {"POST", "/session-files/paste"},
      {"GET", "/knowledge/knowledge-bases/kb1/documents"},
      {"POST", "/practice/sessions"},
      {"GET", "/realtime/ws"},
  };
  for (const auto& [method, path] : calls) {
    for (const std::string& t : {token, std::string()}) {
      Answer a = raw(method, path, "{}", t);
      EXPECT_EQ(a.status, 503) << path;
      EXPECT_EQ(code_of(a), "service.not_available") << path;
    }
  }
}

TEST_F(RemoteOnly, TelemetryIsAcceptedAndDropped) {
  const std::string events = json{{"workspaceId", "ws"}, {"events", json::array({{{"name", "rss"}}})}}.dump();
  Answer a = raw("POST", "/telemetry/desktop", events);
  EXPECT_EQ(a.status, 202);
  EXPECT_FALSE(fs::exists(service_->store_file()));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account::testing
