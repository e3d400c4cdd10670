// The service's store on disk: private, tokens only as hashes, surviving a
// restart, and a damaged file set aside with a clear error at sign-in.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "base/sha256.hpp"
#include "service_fixture.hpp"

namespace bv::account::testing {
namespace {
namespace BV_UNITY_ID {

using Store = ServiceTest;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(Store, PrivateFilesWithTokensOnlyAsHashes) {
  TestKey key;
  Answer done = sign_in(key);
  const std::string token = access_token(done);
  Answer refreshed = post("/auth/refresh", {{"refreshToken", done.body["session"]["refreshToken"]}});
  const fs::path file = service_->store_file();
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(file, dir_ / "built-in-account" / "store.json");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  const std::string text = read_all(file);
  const std::string tokens[] = {token, done.body["session"]["refreshToken"], done.body["deviceRefreshToken"],
                                refreshed.body["accessToken"]};
  for (const auto& t : tokens) {
    ASSERT_GT(t.size(), 20u);
    EXPECT_EQ(text.find(t), std::string::npos);
    EXPECT_EQ(text.find(t.substr(4, 20)), std::string::npos);
  }
  EXPECT_NE(text.find(sha256_hex(std::string(refreshed.body["accessToken"]))), std::string::npos);
}

TEST_F(Store, TheAccountSurvivesARestart) {
  TestKey key;
  Answer done = sign_in(key);
  const std::string token = access_token(done);
  ASSERT_EQ(post("/consents", {{"policyVersion", 6}}, token).status, 201);
  open();
  Answer me = get("/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["workspace"]["id"], done.body["workspaceId"]);
  EXPECT_EQ(get("/consents", token).body["consents"].size(), 1u);
  EXPECT_EQ(post("/auth/refresh", {{"refreshToken", done.body["session"]["refreshToken"]}}).status, 200);
  // A second sign-in keeps the one workspace and the one computer.
  Answer second = sign_in(key);
  EXPECT_EQ(second.body["workspaceId"], done.body["workspaceId"]);
  EXPECT_EQ(second.body["deviceId"], done.body["deviceId"]);
  EXPECT_FALSE(service_->set_aside_file().has_value());
}

TEST_F(Store, ConsentsFillTheStoreOnlyUpToItsLimitAndItIsReadBackAfterARestart) {
  TestKey key;
  Answer done = sign_in(key);
  const std::string token = access_token(done);
  const fs::path file = service_->store_file();
  const auto consent = [&](std::size_t chars) { return post("/consents", {{"note", std::string(chars, 'n')}}, token); };
  // Records as large as a body may carry, until one would pass the limit.
  std::size_t kept = 0;
  Answer refused;
  for (;;) {
    ASSERT_LT(kept, 200u) << "no record was refused";
    Answer a = consent(64'000);
    if (a.status != 201) {
      refused = a;
      break;
    }
    ++kept;
  }
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(code_of(refused), "consent.no_room");
  EXPECT_EQ(refused.body["error"]["message"],
            "This computer's account has no room for another consent record this large.");
  // A record that fills the room to the byte is kept, one byte more is not.
  const std::size_t before = fs::file_size(file);
  ASSERT_EQ(consent(10).status, 201);
  const std::size_t overhead = fs::file_size(file) - before - 10;
  ++kept;
  const std::size_t room = kConsentsStoreLimit - fs::file_size(file);
  ASSERT_GT(room, overhead);
  EXPECT_EQ(consent(room - overhead + 1).status, 413);
  ASSERT_EQ(consent(room - overhead).status, 201);
  ++kept;
  EXPECT_EQ(fs::file_size(file), kConsentsStoreLimit);
  EXPECT_EQ(consent(1).status, 413);
  // The rest of the account still has room, and everything is read back.
  EXPECT_EQ(sign_in(key).status, 200);
  ASSERT_LE(fs::file_size(file), kStoreFileLimit);
  open();
  EXPECT_FALSE(service_->set_aside_file().has_value());
  EXPECT_EQ(get("/me", token).status, 200);
  EXPECT_EQ(get("/consents", token).body["consents"].size(), kept);
}

TEST_F(Store, ADamagedFileIsSetAsideWithAClearErrorAtSignInAndAFreshStoreBegins) {
  const std::string damaged[] = {
      "{ not json",
      "[]",
      R"({"version":2,"workspace":null,"user":null,"devices":[],"sessions":[],"consents":[]})",
      R"({"version":1,"workspace":"ws","user":null,"devices":[],"sessions":[],"consents":[]})",
      R"({"version":1,"workspace":null,"user":null,"devices":{},"sessions":[],"consents":[]})",
      R"({"version":1,"workspace":null,"user":null,"devices":[1],"sessions":[],"consents":[]})",
      std::string("\0\xff\xfe", 3),
  };
  for (const auto& content : damaged) {
    fs::remove_all(dir_ / "built-in-account");
    fs::create_directories(dir_ / "built-in-account");
    { std::ofstream(dir_ / "built-in-account" / "store.json", std::ios::binary) << content; }
    open();
    auto aside = service_->set_aside_file();
    ASSERT_TRUE(aside.has_value()) << content;
    EXPECT_EQ(read_all(*aside), content);
    EXPECT_FALSE(fs::exists(service_->store_file()));

    TestKey key;
    Answer first = post("/auth/device/start", computer(key));
    EXPECT_EQ(first.status, 409);
    EXPECT_EQ(code_of(first), "account.store_reset");
    EXPECT_NE(first.body["error"].value("message", "").find("set aside"), std::string::npos);
    Answer done = sign_in(key);
    EXPECT_EQ(done.status, 200) << content;
    EXPECT_TRUE(fs::exists(service_->store_file()));
    EXPECT_EQ(read_all(*aside), content);
  }
}

TEST_F(Store, AStoreThatCannotBeWrittenFailsTheSignInClearly) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool while_running;  // spoiled after the service opened
  };
  const std::vector<Case> cases = {
      {"a file where the store's folder would be", [&] { std::ofstream(dir_ / "built-in-account") << "x"; }, false},
      // Deleted under the running program: the sign-in does not make it again.
      {"the data folder deleted", [&] { fs::remove_all(dir_); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.while_running) c.spoil();
    open();
    if (c.while_running) c.spoil();
    const bool data_there = fs::exists(dir_);
    TestKey key;
    Answer done = sign_in(key);
    EXPECT_EQ(done.status, 500);
    EXPECT_EQ(code_of(done), "account.store_failed");
    EXPECT_FALSE(done.body.contains("session"));
    EXPECT_EQ(fs::exists(dir_), data_there) << "the data folder made again";
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::account::testing
