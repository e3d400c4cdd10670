#include "test-support/throwaway_ca.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

#include "base/atomic_file.hpp"

extern char** environ;

namespace bv::testing {

namespace {

// Runs a tool by argv with its output discarded; throws unless it exits 0.
void run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
  }
}

std::string slurp(const std::string& path) {
  auto text = bv::read_file(path, 1 << 20);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

void make_authority(const std::string& dir, const std::string& name) {
  run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

ThrowawayCa make_throwaway_ca(const std::string& dir, const std::vector<std::string>& hosts, bool loopback_ip) {
  if (hosts.empty()) throw std::runtime_error("a server certificate names at least one host");
  make_authority(dir, "test-ca");
  make_authority(dir, "other-ca");
  std::string names;
  for (const std::string& h : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  if (loopback_ip) names += ",IP:127.0.0.1";
  const std::string ext = "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  if (!bv::write_file_atomic(dir + "/server.ext", ext)) throw std::runtime_error("cannot write " + dir + "/server.ext");
  run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=" + hosts.front()});
  run_quiet({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/test-ca.pem", "-CAkey",
             dir + "/test-ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
             dir + "/server.ext"});
  ThrowawayCa ca;
  ca.ca_file = dir + "/test-ca.pem";
  ca.ca_pem = slurp(ca.ca_file);
  ca.other_ca_pem = slurp(dir + "/other-ca.pem");
  ca.cert_file = dir + "/server.pem";
  ca.key_file = dir + "/server.key";
  return ca;
}

}  // namespace bv::testing
