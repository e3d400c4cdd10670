#pragma once
// A throwaway certificate authority and a local HTTPS server on 127.0.0.1,
// made and started on first use and stopped when the test program exits.
// Shared by every test program that downloads: besides its fixed routes it
// serves the files a test puts under files_dir() at "/files/<path>", and it
// keeps a silent port that accepts connections and never answers.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "egress/gate.hpp"
#include "egress/ledger.hpp"
#include "test-support/group_process.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::egress::testing {

class TestServer {
 public:
  // The host names the server's certificate names; all map to 127.0.0.1.
  static constexpr const char* kHosts[] = {"a.test", "b.test", "models.test"};

  TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // The server's process, which leads a process group of its own.
  int pid() const { return server_->pid(); }
  // A port on 127.0.0.1 that accepts connections and never sends a byte.
  int silent_port() const { return silent_port_; }
  // A plain proxy that reaches no host: 403 to CONNECT a.test, else 502.
  int refusing_proxy_port() const { return refusing_proxy_port_; }
  // Served at "/files/<path>" and, without a Content-Length, "/nolength/<path>".
  const std::string& files_dir() const { return files_dir_; }
  // Writes bytes at files_dir()/relative (folders made as needed).
  void put_file(const std::string& relative, std::span<const std::uint8_t> bytes) const;
  // Every request served so far, oldest first, one JSON line each:
  // {"path": ..., "headers": [[name, value], ...]}.
  std::vector<std::string> request_log() const;
  // "https://HOST:PORT" + path
  std::string url(const std::string& host, const std::string& path) const;
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_file() const { return ca_file_; }
  // A second authority that did not sign the server's certificate.
  const std::string& other_ca_pem() const { return other_ca_pem_; }

  // Options trusting the test authority as the built-in bundle, recording
  // into `ledger`, with the test names mapped to 127.0.0.1.
  GateOptions options(EgressLedger& ledger) const;

 private:
  bv::testing::TempDir dir_;  // removed after the server has ended
  std::string ca_file_;
  std::string ca_pem_;
  std::string other_ca_pem_;
  std::string files_dir_;
  std::optional<bv::testing::GroupProcess> server_;
  int port_ = 0;
  int silent_port_ = 0;
  int refusing_proxy_port_ = 0;
};

TestServer& test_server();

// Collects every event its ledger hands to it.
struct LedgerProbe {
  LedgerProbe();
  // The events the ledger stores a row for (or marks one with), in order.
  std::vector<EgressEvent> events();
  // The requests ended by their settled event, in the order they ended.
  std::vector<std::uint64_t> settled();
  EgressLedger ledger;

 private:
  std::mutex mutex_;
  std::vector<EgressEvent> events_;
  std::vector<std::uint64_t> settled_;
};

}  // namespace bv::egress::testing
