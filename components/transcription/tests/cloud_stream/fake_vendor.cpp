#include "fake_vendor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"

extern char** environ;

namespace bv::transcription::cloud_stream::testing {

namespace {

std::string make_temp_dir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

std::string slurp(const std::string& path) {
  auto text = bv::read_file(path, 64 << 20);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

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

void make_ca(const std::string& dir, const std::string& name) {
  run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

Authority make_authority() {
  Authority a;
  a.dir = make_temp_dir("bv-cloud-stream-ca-");
  make_ca(a.dir, "test-ca");
  make_ca(a.dir, "other-ca");
  const std::string ext = std::string("subjectAltName=DNS:") + kHost + ",DNS:" + kOtherHost +
                          "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  if (!bv::write_file_atomic(a.dir + "/server.ext", ext)) throw std::runtime_error("write ext");
  run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             a.dir + "/server.key", "-out", a.dir + "/server.csr", "-subj", std::string("/CN=") + kHost});
  run_quiet({"openssl", "x509", "-req", "-in", a.dir + "/server.csr", "-CA", a.dir + "/test-ca.pem", "-CAkey",
             a.dir + "/test-ca.key", "-CAcreateserial", "-out", a.dir + "/server.pem", "-days", "2", "-extfile",
             a.dir + "/server.ext"});
  a.ca_pem = slurp(a.dir + "/test-ca.pem");
  a.other_ca_pem = slurp(a.dir + "/other-ca.pem");
  a.cert_file = a.dir + "/server.pem";
  a.key_file = a.dir + "/server.key";
  return a;
}

struct AuthorityHolder {
  Authority value = make_authority();
  ~AuthorityHolder() {
    std::error_code ec;
    std::filesystem::remove_all(value.dir, ec);
  }
};

}  // namespace

const Authority& authority() {
  static AuthorityHolder holder;
  return holder.value;
}

FakeVendor::FakeVendor(const std::string& script) {
  const Authority& ca = authority();
  dir_ = make_temp_dir("bv-fake-vendor-");
  const std::string script_file = dir_ + "/script.json";
  log_file_ = dir_ + "/log.txt";
  if (!bv::write_file_atomic(script_file, script) || !bv::write_file_atomic(log_file_, std::string())) {
    throw std::runtime_error("cannot write the fake vendor's files");
  }
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string python = BV_CLOUD_STREAM_PYTHON;
  const std::string server = BV_CLOUD_STREAM_FAKE_VENDOR;
  std::vector<std::string> argv = {python, server, ca.cert_file, ca.key_file, script_file, log_file_};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // A process group of its own, so that ending it also ends whatever the
  // server starts; the server ends itself when this program dies.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, python.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + python);
  }
  pid_ = pid;
  FILE* f = fdopen(out[0], "r");
  char line[32] = {0};
  const bool got = f && fgets(line, sizeof line, f);
  if (f) fclose(f);
  port_ = got ? std::atoi(line) : 0;
  if (port_ <= 0) {
    // No destructor runs for a constructor that throws.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the fake vendor gave no port");
  }
}

FakeVendor::~FakeVendor() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CloudStreamOptions FakeVendor::options() const {
  CloudStreamOptions o;
  o.trust_roots_pem = authority().ca_pem;
  const auto port = static_cast<std::uint16_t>(port_);
  for (const char* host : {kHost, kOtherHost, kUnnamedHost}) {
    o.connect_to.push_back({host, 443, {{"127.0.0.1", port}}});
  }
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.handshake_timeout = std::chrono::milliseconds(2000);
  o.send_timeout = std::chrono::milliseconds(2000);
  return o;
}

std::vector<std::string> FakeVendor::log() const {
  std::vector<std::string> lines;
  const std::string text = slurp(log_file_);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> FakeVendor::wait_for(
    const std::function<bool(const std::vector<std::string>&)>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> lines = log();
    if (done(lines) || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> FakeVendor::frames(const std::string& kind) const {
  std::vector<std::string> out;
  const std::string prefix = "0 frame " + kind + " ";
  for (const std::string& line : log()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

std::string hex_of(std::string_view bytes) {
  return bv::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TranscriptionResult<CloudStream> open_test_stream(const FakeVendor& server, CloudVendor vendor, const std::string& url,
                                                  std::optional<ExtraHeader> extra) {
  CloudSpeechHosts hosts = default_cloud_speech_hosts();
  hosts.deepgram = hosts.openai = hosts.sarvam = hosts.gemini = kHost;
  hosts.elevenlabs[0] = kHost;
  return open_stream(stream_profile(vendor, hosts), kHost, url, std::move(extra), server.options());
}

TranscriptionResult<std::optional<std::string>> read_until_message(CloudStream& stream, int ticks) {
  for (int i = 0; i < ticks; ++i) {
    auto got = read_text(stream);
    if (!got || *got) return got;
  }
  return std::optional<std::string>();
}

}  // namespace bv::transcription::cloud_stream::testing
