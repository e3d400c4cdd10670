#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace bv::vad::testing {

const VadModels& vad_models() {
  static TempDir dir;
  static const VadModels made = [] {
    const int rc = run_program({BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/make_vad_models.py", dir.path().string()});
    if (rc != 0) ADD_FAILURE() << "make_vad_models.py exited with " << rc;
    return VadModels{dir / "no_output.onnx", dir / "no_state.onnx", dir / "empty_output.onnx",
                     dir / "short_state.onnx", dir / "echo.onnx"};
  }();
  return made;
}

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_program(argv) != 0) throw std::runtime_error("openssl " + args[0] + " failed");
}

}  // namespace

Mirror::Mirror() {
  // Only 127.0.0.1 is spoken to: no proxy may stand in between.
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    unsetenv(v);
  }
  const std::string d = dir_.path().string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=vad-test-ca", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  write_bytes(dir_ / "server.ext", std::string("subjectAltName=DNS:") + kHost +
                                       ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + "/server.key", "-out", d + "/server.csr", "-subj", std::string("/CN=") + kHost});
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
  ca_pem_ = read_bytes(dir_ / "ca.pem");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv{BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/mirror_server.py", d + "/server.pem",
                                d + "/server.key", kSileroModel.string()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start the mirror");
  pid_ = pid;
  FILE* f = fdopen(out[0], "r");
  char line[32] = {0};
  if (f == nullptr || fgets(line, sizeof line, f) == nullptr) throw std::runtime_error("the mirror did not start");
  fclose(f);
  port_ = std::atoi(line);
  if (port_ <= 0) throw std::runtime_error("the mirror gave no port");
}

Mirror::~Mirror() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string Mirror::origin(const std::string& route) const {
  return "https://" + std::string(kHost) + ":" + std::to_string(port_) + "/" + route;
}

egress::GateOptions Mirror::options(egress::EgressLedger& ledger) const {
  egress::GateOptions o;
  o.ledger = &ledger;
  o.builtin_roots_pem = ca_pem_;
  o.platform_roots_file = "/nonexistent";
  o.resolve.push_back(std::string(kHost) + ":" + std::to_string(port_) + ":127.0.0.1");
  return o;
}

Mirror& mirror() {
  static Mirror m;
  return m;
}

LedgerProbe::LedgerProbe() {
  ledger.install_sink(egress::make_egress_sink([this](const egress::EgressEvent& e) {
    std::lock_guard l(mutex_);
    events_.push_back(e);
  }));
}

std::vector<egress::EgressEvent> LedgerProbe::events() {
  std::lock_guard l(mutex_);
  return events_;
}

}  // namespace bv::vad::testing
