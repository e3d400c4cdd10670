#include "test_server.hpp"

#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "base/atomic_file.hpp"
#include "test-support/throwaway_ca.hpp"

namespace bv::egress::testing {

namespace {

// The tests speak only to 127.0.0.1: no proxy may stand in between.
void clear_proxies() {
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "NO_PROXY", "no_proxy"}) {
    unsetenv(v);
  }
}

}  // namespace

TestServer::TestServer() : dir_("bv-egress") {
  clear_proxies();
  const bv::testing::ThrowawayCa ca =
      bv::testing::make_throwaway_ca(dir_.path().string(), std::vector<std::string>(std::begin(kHosts), std::end(kHosts)),
                                     /*loopback_ip=*/true);
  ca_file_ = ca.ca_file;
  ca_pem_ = ca.ca_pem;
  other_ca_pem_ = ca.other_ca_pem;

  files_dir_ = (dir_ / "files").string();
  std::filesystem::create_directories(files_dir_);

  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The server ends itself when this program dies.
  server_.emplace(std::vector<std::string>{python, BV_EGRESS_TEST_SERVER_SCRIPT, ca.cert_file, ca.key_file, files_dir_},
                  3);
  const auto& lines = server_->lines();
  port_ = lines.size() == 3 ? std::atoi(lines[0].c_str()) : 0;
  silent_port_ = lines.size() == 3 ? std::atoi(lines[1].c_str()) : 0;
  refusing_proxy_port_ = lines.size() == 3 ? std::atoi(lines[2].c_str()) : 0;
  if (port_ <= 0 || silent_port_ <= 0 || refusing_proxy_port_ <= 0)
    throw std::runtime_error("test server gave no port");
}

void TestServer::put_file(const std::string& relative, std::span<const std::uint8_t> bytes) const {
  const std::filesystem::path target = std::filesystem::path(files_dir_) / relative;
  std::filesystem::create_directories(target.parent_path());
  if (!bv::write_file_atomic(target, bytes)) throw std::runtime_error("cannot write " + target.string());
}

std::vector<std::string> TestServer::request_log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string TestServer::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

GateOptions TestServer::options(EgressLedger& ledger) const {
  GateOptions o;
  o.ledger = &ledger;
  o.builtin_roots_pem = ca_pem_;
  for (const char* h : kHosts) o.resolve.push_back(std::string(h) + ":" + std::to_string(port_) + ":127.0.0.1");
  EgressHosts hosts = default_egress_hosts();
  hosts.model_hub = "models.test";
  o.hosts = hosts;
  return o;
}

TestServer& test_server() {
  static TestServer server;
  return server;
}

LedgerProbe::LedgerProbe() {
  ledger.install_sink(make_egress_sink([this](const EgressEvent& e) {
    std::lock_guard l(mutex_);
    if (e.settled)
      settled_.push_back(e.request);
    else
      events_.push_back(e);
  }));
}

std::vector<EgressEvent> LedgerProbe::events() {
  std::lock_guard l(mutex_);
  return events_;
}

std::vector<std::uint64_t> LedgerProbe::settled() {
  std::lock_guard l(mutex_);
  return settled_;
}

}  // namespace bv::egress::testing
