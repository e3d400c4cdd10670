// Sign-in by code against the built-in service: the code, the signed poll
// that completes it, the denials and the expiry, and the "/connect" calls.
#include "service_fixture.hpp"

namespace bv::account::testing {
namespace {
namespace BV_UNITY_ID {

using SignIn = ServiceTest;

TEST_F(SignIn, AVerifiedPollCompletesWithASessionAndThisComputerConnected) {
  TestKey key;
  Answer start = post("/auth/device/start", computer(key));
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.body["expiresIn"], 300);
  EXPECT_EQ(start.body["interval"], 1);
  const std::string user_code = start.body["userCode"];
  ASSERT_EQ(user_code.size(), 9u);
  EXPECT_EQ(user_code[4], '-');
  EXPECT_EQ(start.body["verificationUriComplete"], "app://localhost/connect?code=" + user_code);
  const std::string code = start.body["deviceCode"];
  EXPECT_GE(code.size(), 40u);

  Answer done = post("/auth/device/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["status"], "completed");
  const json& session = done.body["session"];
  EXPECT_FALSE(session.value("accessToken", "").empty());
  EXPECT_FALSE(session.value("refreshToken", "").empty());
  EXPECT_EQ(session["workspaceId"], done.body["workspaceId"]);
  EXPECT_FALSE(done.body.value("deviceId", "").empty());
  EXPECT_FALSE(done.body.value("deviceRefreshToken", "").empty());
  EXPECT_FALSE(done.headers.get("x-brisvander-update-due").has_value());

  Answer me = get("/me", session["accessToken"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["workspace"]["id"], done.body["workspaceId"]);
  Answer devices = get("/devices", session["accessToken"]);
  ASSERT_EQ(devices.body["devices"].size(), 1u);
  EXPECT_EQ(devices.body["devices"][0]["id"], done.body["deviceId"]);
  EXPECT_EQ(devices.body["devices"][0]["hostname"], "desk");
  EXPECT_FALSE(devices.body["devices"][0].contains("refreshTokenHash"));

  // A code completes once.
  Answer again = post("/auth/device/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(code_of(again), "device.enrollment_not_found");
}

TEST_F(SignIn, AWrongOrMissingSignatureIsDeniedAndNeverGetsASession) {
  TestKey key;
  TestKey other;
  Answer start = post("/auth/device/start", computer(key));
  const std::string code = start.body["deviceCode"];
  const json polls[] = {
      {{"deviceCode", code}},
      {{"deviceCode", code}, {"signature", ""}},
      {{"deviceCode", code}, {"signature", 42}},
      {{"deviceCode", code}, {"signature", "not base64 at all!"}},
      {{"deviceCode", code}, {"signature", key.sign(code + "x")}},
      {{"deviceCode", code}, {"signature", other.sign(code)}},
      {{"deviceCode", code}, {"signature", std::string(5000, 'A')}},
      {{"deviceCode", code}, {"signature", key.sign(code).substr(4)}},
  };
  for (const auto& poll : polls) {
    Answer a = post("/auth/device/poll", poll);
    EXPECT_EQ(a.status, 200) << poll.dump().substr(0, 200);
    EXPECT_EQ(a.body, json({{"status", "denied"}}));
    EXPECT_FALSE(a.body.contains("session"));
  }
  // The rightful computer still signs in with the same code.
  Answer done = post("/auth/device/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  EXPECT_EQ(done.status, 200);
}

TEST_F(SignIn, CodesExpireAsExpiresInSaysAndUnknownCodesAreExpired) {
  TestKey key;
  Answer start = post("/auth/device/start", computer(key));
  const std::string code = start.body["deviceCode"];
  clock_.advance(std::chrono::seconds(299));
  Answer pending = post("/auth/device/pending", {{"code", start.body["userCode"]}},
                        access_token(sign_in(key)));
  EXPECT_EQ(pending.status, 200);
  clock_.advance(std::chrono::seconds(1));
  Answer late = post("/auth/device/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(code_of(late), "device.enrollment_not_found");

  const json hostile[] = {
      {{"deviceCode", "no-such-code"}, {"signature", key.sign("no-such-code")}},
      {{"deviceCode", std::string(100000, 'x')}, {"signature", "x"}},
      {{"deviceCode", 12}},
      {{"deviceCode", nullptr}},
      json::object(),
  };
  for (const auto& poll : hostile) {
    Answer a = post("/auth/device/poll", poll);
    EXPECT_EQ(a.status, 410) << poll.dump().substr(0, 100);
    EXPECT_EQ(code_of(a), "device.enrollment_not_found");
  }
}

TEST_F(SignIn, StartTakesOnlyAnEs256KeyOfP256) {
  TestKey key;
  TestKey p384("P-384");
  struct Case {
    std::string field;
    json value;
  };
  const Case cases[] = {
      {"keyAlg", "RS256"},
      {"keyAlg", nullptr},
      {"publicKey", "AAAA"},
      {"publicKey", "%%%"},
      {"publicKey", p384.public_key()},
      {"publicKey", std::string(4000, 'A')},
      {"publicKey", 7},
  };
  for (const auto& c : cases) {
    json body = computer(key);
    body[c.field] = c.value;
    Answer a = post("/auth/device/start", body);
    EXPECT_EQ(a.status, 400) << c.field << " " << c.value.dump().substr(0, 40);
    EXPECT_EQ(code_of(a), "request.invalid");
    EXPECT_NE(a.body["error"].value("message", "").find(c.field), std::string::npos);
  }
}

TEST_F(SignIn, TheConnectPageReadsAndApprovesAPendingCode) {
  TestKey phone_key;
  const std::string token = access_token(sign_in(phone_key));
  TestKey key;
  Answer start = post("/auth/device/start", computer(key));
  std::string shown = start.body["userCode"];
  std::string typed = shown.substr(0, 4) + shown.substr(5);
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Answer pending = post("/auth/device/pending", {{"code", typed}}, token);
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body["userCode"], shown);
  EXPECT_EQ(pending.body["hostname"], "desk");
  EXPECT_EQ(post("/auth/device/approve", {{"userCode", shown}}, token).status, 200);
  EXPECT_EQ(post("/auth/device/pending", {{"code", shown}}).status, 401);
  for (const char* bad : {"ZZZZ-ZZZ", "ABCD-EFG!", "'; DROP TABLE x;--", ""})
    EXPECT_EQ(code_of(post("/auth/device/pending", {{"code", bad}}, token)), "device.enrollment_not_found") << bad;
}

TEST_F(SignIn, PendingCodesAreBoundedAndTheOldestGoesFirst) {
  TestKey key;
  Answer first = post("/auth/device/start", computer(key));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(post("/auth/device/start", computer(key)).status, 200);
  const std::string code = first.body["deviceCode"];
  EXPECT_EQ(post("/auth/device/poll", {{"deviceCode", code}, {"signature", key.sign(code)}}).status, 410);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account::testing
