#pragma once
// Updates for tests: two key pairs made by the minisign tool, the updater's
// configuration section naming a public key, and a fixture serving signed
// feeds and archives from the local TLS server.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "context/config.hpp"
#include "desktop/updater.hpp"
#include "egress/hosts.hpp"
#include "temp_dir.hpp"
#include "test-support/minisign.hpp"
#include "test_server.hpp"

namespace bv::desktop::testing {

using egress::testing::LedgerProbe;
using egress::testing::test_server;

inline constexpr const char* kRunning = "1.0.0";

using bv::testing::minisign;

// Two key pairs made by the minisign tool: "good" is the updater's, "other" is not.
class Keys {
 public:
  Keys() {
    for (const char* name : {"good", "other"})
      if (minisign({"-G", "-W", "-f", "-p", (dir_ / (std::string(name) + ".pub")).string(), "-s",
                    (dir_ / (std::string(name) + ".sec")).string()}) != 0)
        throw std::runtime_error("minisign -G failed");
  }
  std::string public_b64() const { return base64_encode(read_text(dir_.path() / "good.pub")); }
  // Base64 of the minisign signature of the bytes, naming the version, as a feed carries it.
  std::string sign(std::string_view archive, std::string_view version, const char* key = "good") const {
    write_text(dir_ / "archive", archive);
    const std::filesystem::path sig = dir_ / "archive.minisig";
    if (minisign({"-S", "-s", (dir_ / (std::string(key) + ".sec")).string(), "-m", (dir_ / "archive").string(), "-x",
                  sig.string(), "-t", "timestamp:1 version:" + std::string(version)}) != 0)
      throw std::runtime_error("minisign -S failed");
    return base64_encode(read_text(sig));
  }

 private:
  TempDir dir_;
};

// Made once for the program; its folder goes with the program's other statics.
inline const Keys& keys() {
  static const Keys k;
  return k;
}

inline context::AppConfiguration config_with(nlohmann::json updater_section, std::string version = kRunning) {
  context::AppConfiguration c;
  c.version = std::move(version);
  c.plugins.emplace("updater", std::move(updater_section));
  return c;
}

// The feed host and the download host are the server's "a.test" and "b.test",
// reached on its port for addresses without one.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hosts_ = egress::egress_hosts();
    use_test_hosts();
    options_ = test_server().options(probe_.ledger);
    for (const char* host : {"a.test", "b.test"})
      options_.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(test_server().port()));
    case_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { egress::set_egress_hosts(saved_hosts_); }
  void use_test_hosts() const {
    egress::EgressHosts hosts = saved_hosts_;
    hosts.update_feed = "a.test";
    hosts.maker_download = "b.test";
    egress::set_egress_hosts(hosts);
  }

  std::shared_ptr<Updater> make(const std::string& platform, std::string endpoint = {}) {
    if (endpoint.empty()) endpoint = "https://a.test/files/" + case_ + "/feed/{{target}}/{{arch}}/{{current_version}}";
    UpdaterParts parts;
    parts.platform = platform;
    parts.fetcher = [this](const std::string& url, updater::UpdateAddressKind kind, const UpdateHeaders& headers,
                           std::uint64_t max_bytes, std::chrono::milliseconds timeout) {
      return updater_fetch(url, kind, headers, max_bytes, timeout, options_);
    };
    parts.live_session_running = [this] { return live_.load(); };
    return Updater::create(config_with({{"pubkey", keys().public_b64()}, {"endpoints", nlohmann::json::array({endpoint})}}), data_.path(),
                           std::move(parts));
  }

  void put(const std::string& relative, std::string_view bytes) const {
    test_server().put_file(case_ + "/" + relative, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void put_feed(std::string_view body) const { put("feed/windows/x86_64/1.0.0", body); }
  // Publishes a signed archive for the version and a feed offering it.
  std::string offer(const std::string& version, const char* key = "good", std::string host = "b.test") const {
    const std::string archive = "archive of " + version + std::string(3000, '\x7f');
    put("archive-" + version + ".bin", archive);
    put_feed(nlohmann::json{{"version", version},
                            {"url", "https://" + host + "/files/" + case_ + "/archive-" + version + ".bin"},
                            {"signature", keys().sign(archive, version, key)},
                            {"notes", "notes of " + version}}
                 .dump());
    return archive;
  }
  // The requests of this test, as {"path", "headers"} objects.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> mine;
    for (const auto& line : test_server().request_log()) {
      auto j = nlohmann::json::parse(line);
      if (j["path"].get<std::string>().starts_with("/files/" + case_ + "/")) mine.push_back(j);
    }
    return mine;
  }

  TempDir data_;
  LedgerProbe probe_;
  egress::GateOptions options_;
  std::string case_;
  std::atomic<bool> live_{false};

 private:
  egress::EgressHosts saved_hosts_;
};

}  // namespace bv::desktop::testing
