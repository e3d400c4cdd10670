// Signed-in calls: the token checks, refresh and sign-out, connecting this
// computer, and the account's own answers.
#include "service_fixture.hpp"

namespace bv::account::testing {
namespace {
namespace BV_UNITY_ID {

using Tokens = ServiceTest;
using Enrollment = ServiceTest;
using AccountAnswers = ServiceTest;

TEST_F(Tokens, MissingAndWrongTokensGetTheUnauthenticatedAnswer) {
  TestKey key;
  Answer done = sign_in(key);
  const std::string token = access_token(done);
  EXPECT_EQ(get("/me", token).status, 200);
  Answer missing = get("/me", "");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(code_of(missing), "auth.missing_token");

  const std::string wrong[] = {"x", token + "x", token.substr(1), done.body["session"]["refreshToken"],
                               done.body["deviceRefreshToken"], std::string(10000, 'a')};
  for (const auto& t : wrong) {
    Answer a = get("/me", t);
    EXPECT_EQ(a.status, 401) << t.substr(0, 20);
    EXPECT_EQ(code_of(a), "auth.invalid_token");
  }
  for (const char* header : {"Basic abc", "Bearer", "bearer  ", "Token abc"}) {
    RouteRequest r;
    r.method = "GET";
    r.path = "/me";
    r.headers.add("authorization", header);
    EXPECT_EQ(code_of(answer_of(service_->handle(r))), "auth.invalid_token") << header;
  }
  // The scheme word is not case-sensitive.
  RouteRequest lower;
  lower.method = "GET";
  lower.path = "/me";
  lower.headers.add("authorization", "bearer " + token);
  EXPECT_EQ(service_->handle(lower).status, 200);

  // Time alone ends no session.
  clock_.advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(get("/me", token).status, 200);
}

TEST_F(Tokens, RefreshGivesANewAccessTokenAndSignOutEndsTheSession) {
  TestKey key;
  Answer done = sign_in(key);
  const std::string old_access = access_token(done);
  const std::string refresh = done.body["session"]["refreshToken"];
  clock_.advance(std::chrono::hours(13));
  Answer renewed = post("/auth/refresh", {{"refreshToken", refresh}});
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.body["refreshToken"], refresh);
  EXPECT_EQ(renewed.body["workspaceId"], done.body["workspaceId"]);
  const std::string access = renewed.body["accessToken"];
  EXPECT_NE(access, old_access);
  EXPECT_EQ(get("/me", access).status, 200);
  EXPECT_EQ(get("/me", old_access).status, 401);

  for (const json& bad : {json{{"refreshToken", "nope"}}, json{{"refreshToken", ""}}, json::object(),
                          json{{"refreshToken", done.body["deviceRefreshToken"]}}})
    EXPECT_EQ(code_of(post("/auth/refresh", bad)), "auth.invalid_token") << bad.dump().substr(0, 60);

  EXPECT_EQ(post("/auth/logout", json::object(), access).status, 200);
  EXPECT_EQ(get("/me", access).status, 401);
  EXPECT_EQ(code_of(post("/auth/refresh", {{"refreshToken", refresh}})), "auth.invalid_token");
}

TEST_F(Enrollment, ASignedInComputerConnectsOnceApprovedAndSigned) {
  TestKey first;
  Answer done = sign_in(first);
  const std::string token = access_token(done);
  const std::string workspace = done.body["workspaceId"];

  TestKey key;
  EXPECT_EQ(code_of(post("/devices/enroll/start", computer(key))), "auth.missing_token");
  Answer start = post("/devices/enroll/start", computer(key), token);
  ASSERT_EQ(start.status, 200);
  const std::string code = start.body["deviceCode"];
  const std::string user_code = start.body["userCode"];
  EXPECT_EQ(start.body["expiresIn"], 300);

  Answer early = post("/devices/enroll/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body["status"], "pending");

  Answer elsewhere = post("/devices/enroll/approve", {{"userCode", user_code}, {"workspaceId", "ws_other"}, {"self", true}}, token);
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(post("/devices/enroll/approve", {{"userCode", "AAAA-AAAA"}, {"workspaceId", workspace}}, token).status, 410);
  EXPECT_EQ(post("/devices/enroll/approve", {{"userCode", user_code}, {"workspaceId", workspace}, {"self", true}}, token)
                .status,
            200);

  Answer forged = post("/devices/enroll/poll", {{"deviceCode", code}, {"signature", first.sign(code)}});
  EXPECT_EQ(forged.body, json({{"status", "denied"}}));
  EXPECT_FALSE(forged.body.contains("refreshToken"));

  Answer connected = post("/devices/enroll/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  ASSERT_EQ(connected.status, 200) << connected.body.dump();
  EXPECT_EQ(connected.body["status"], "completed");
  EXPECT_EQ(connected.body["workspaceId"], workspace);
  EXPECT_FALSE(connected.body.value("refreshToken", "").empty());
  EXPECT_EQ(get("/devices", token).body["devices"].size(), 2u);

  // Disconnecting one computer.
  const std::string id = connected.body["deviceId"];
  EXPECT_EQ(raw("DELETE", "/devices/" + id, "", token).status, 200);
  EXPECT_EQ(get("/devices", token).body["devices"].size(), 1u);
  EXPECT_EQ(raw("DELETE", "/devices/" + id, "", token).status, 404);
}

TEST_F(Enrollment, ACodeThatExpiresWhileWaitingStopsThePolls) {
  TestKey key;
  const std::string token = access_token(sign_in(key));
  Answer start = post("/devices/enroll/start", computer(key), token);
  const std::string code = start.body["deviceCode"];
  clock_.advance(std::chrono::seconds(300));
  Answer late = post("/devices/enroll/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(code_of(late), "device.enrollment_not_found");
}

TEST_F(AccountAnswers, WorkspaceActiveSessionAndConsentsAsRecorded) {
  TestKey key;
  Answer done = sign_in(key);
  const std::string token = access_token(done);
  const std::string workspace = done.body["workspaceId"];
  EXPECT_EQ(get("/workspaces", token).body["workspaces"][0]["id"], workspace);
  EXPECT_EQ(get("/workspaces/" + workspace, token).body["role"], "owner");
  EXPECT_EQ(get("/workspaces/ws_elsewhere", token).status, 404);

  Answer active = get("/realtime/sessions/active", token);
  EXPECT_EQ(active.status, 200);
  EXPECT_EQ(active.body, json({{"active", false}}));

  json consent = {{"workspaceId", workspace}, {"captureMic", true},    {"captureLoopback", true},
                  {"screenshot", false},       {"liveAnswers", true},  {"thirdPartyNotified", true},
                  {"answerSource", "private"}, {"policyVersion", 6},   {"digests", {{"presented", "ab12"}}}};
  Answer recorded = post("/consents", consent, token);
  ASSERT_EQ(recorded.status, 201);
  const std::string id = recorded.body["consentId"];
  for (const auto& [k, v] : consent.items()) EXPECT_EQ(recorded.body[k], v) << k;
  Answer listed = get("/consents", token);
  ASSERT_EQ(listed.body["consents"].size(), 1u);
  EXPECT_EQ(listed.body["consents"][0], recorded.body);
  EXPECT_EQ(get("/consents/" + id, token).body, recorded.body);
  EXPECT_EQ(get("/consents/cns_none", token).status, 404);
  EXPECT_EQ(get("/consents", "").status, 401);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account::testing
