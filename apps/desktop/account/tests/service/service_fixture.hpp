#pragma once
// The built-in service in a fresh data folder on a manual clock, and calls
// to it as the pages' client makes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/service.hpp"
#include "base/clock.hpp"
#include "test_keys.hpp"

namespace bv::account::testing {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answer {
  int status = 0;
  json body;
  webview_shell::Headers headers;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    std::string tmpl = (fs::temp_directory_path() / "bv-account-service-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    open();
  }
  ~ServiceTest() override { fs::remove_all(dir_); }

  // A new service over the same folder, as after a restart.
  void open() {
    service_.reset();
    service_ = std::make_unique<BuiltInService>(dir_, clock_);
  }

  Answer raw(std::string method, std::string path, std::string body, std::string token = {}) {
    RouteRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body.assign(body.begin(), body.end());
    r.headers.add("x-brisvander-desktop-version", "0.11.1");
    if (!token.empty()) r.headers.add("authorization", "Bearer " + token);
    return answer_of(service_->handle(r));
  }

  static Answer answer_of(const RouteResponse& resp) {
    Answer a;
    a.status = resp.status;
    a.headers = resp.headers;
    a.body = json::parse(resp.body, nullptr, false);
    return a;
  }

  Answer post(const std::string& path, const json& body, const std::string& token = {}) {
    return raw("POST", path, body.dump(), token);
  }
  Answer get(const std::string& path, const std::string& token) { return raw("GET", path, "", token); }

  static std::string code_of(const Answer& a) {
    return a.body.is_object() && a.body.contains("error") ? a.body["error"].value("code", "") : "";
  }

  json computer(const TestKey& key) const {
    return json{{"platform", "linux"},          {"hostname", "desk"},       {"appVersion", "0.11.1"},
                {"osVersion", "Debian 12"},     {"publicKey", key.public_key()}, {"keyAlg", "ES256"}};
  }

  // Sign-in by code to completion; the poll's answer.
  Answer sign_in(const TestKey& key) {
    Answer start = post("/auth/device/start", computer(key));
    EXPECT_EQ(start.status, 200) << start.body.dump();
    std::string code = start.body.value("deviceCode", "");
    return post("/auth/device/poll", {{"deviceCode", code}, {"signature", key.sign(code)}});
  }

  std::string access_token(const Answer& completed) { return completed.body["session"].value("accessToken", ""); }

  fs::path dir_;
  ManualClock clock_;
  std::unique_ptr<BuiltInService> service_;
};

}  // namespace bv::account::testing
