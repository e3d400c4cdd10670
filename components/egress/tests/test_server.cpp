#include "test_server.hpp"

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/atomic_file.hpp"

extern char** environ;

namespace bv::egress::testing {

namespace {

void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

std::string slurp(const std::string& path) {
  auto text = bv::read_file(path, 1 << 20);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

void make_ca(const std::string& dir, const std::string& name) {
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + name,
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// The tests speak only to 127.0.0.1: no proxy may stand in between.
void clear_proxies() {
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "NO_PROXY", "no_proxy"}) {
    unsetenv(v);
  }
}

}  // namespace

TestServer::TestServer() {
  clear_proxies();
  char templ[] = "/tmp/bv-egress-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  make_ca(dir_, "test-ca");
  make_ca(dir_, "other-ca");
  std::string san = "subjectAltName=";
  for (const char* h : kHosts) san += std::string("DNS:") + h + ",";
  san += "IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  if (!bv::write_file_atomic(dir_ + "/server.ext", san)) throw std::runtime_error("write ext");
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=a.test"});
  run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/test-ca.pem", "-CAkey",
       dir_ + "/test-ca.key", "-CAcreateserial", "-out", dir_ + "/server.pem", "-days", "2", "-extfile",
       dir_ + "/server.ext"});
  ca_file_ = dir_ + "/test-ca.pem";
  ca_pem_ = slurp(ca_file_);
  other_ca_pem_ = slurp(dir_ + "/other-ca.pem");

  files_dir_ = dir_ + "/files";
  std::filesystem::create_directories(files_dir_);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = BV_EGRESS_TEST_SERVER_SCRIPT;
  const std::string cert = dir_ + "/server.pem";
  const std::string key = dir_ + "/server.key";
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), const_cast<char*>(cert.c_str()),
                  const_cast<char*>(key.c_str()), const_cast<char*>(files_dir_.c_str()), nullptr};
  // A process group of its own, so that ending it also ends whatever the
  // server starts; the server ends itself when this program dies.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, python, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start python3");
  pid_ = pid;
  FILE* f = fdopen(out[0], "r");
  char line[32] = {0};
  char silent[32] = {0};
  const bool got = f && fgets(line, sizeof line, f) && fgets(silent, sizeof silent, f);
  if (f) fclose(f);
  port_ = got ? std::atoi(line) : 0;
  silent_port_ = got ? std::atoi(silent) : 0;
  if (port_ <= 0 || silent_port_ <= 0) {
    // No destructor runs for a constructor that throws.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("test server gave no port");
  }
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TestServer::put_file(const std::string& relative, std::span<const std::uint8_t> bytes) const {
  const std::filesystem::path target = std::filesystem::path(files_dir_) / relative;
  std::filesystem::create_directories(target.parent_path());
  if (!bv::write_file_atomic(target, bytes)) throw std::runtime_error("cannot write " + target.string());
}

std::vector<std::string> TestServer::request_log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/requests.log");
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
    events_.push_back(e);
  }));
}

std::vector<EgressEvent> LedgerProbe::events() {
  std::lock_guard l(mutex_);
  return events_;
}

}  // namespace bv::egress::testing
