#include "test_keyring.hpp"

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bv::keychain::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

fs::path make_temp_dir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

using Env = std::map<std::string, std::string>;

Env current_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// fork + exec with the child's standard streams given (and `fd3` as its
// descriptor 3); the child dies with us.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int in_fd, int out_fd, int err_fd,
            int fd3 = -1) {
  // Started with an environment of its own, it still writes its temporary
  // files inside the test's temporary folder, unless told another.
  Env with_tmp = env;
  for (const char* name : {"TMPDIR", "TEST_TMPDIR"})
    if (const char* value = getenv(name)) with_tmp.try_emplace(name, value);
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : with_tmp) env_lines.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (fd3 >= 0 && fd3 != 3) dup2(fd3, 3);
    for (int fd = fd3 >= 0 ? 4 : 3; fd < 1024; ++fd) close(fd);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

struct PrivateBus {
  fs::path dir;
  pid_t pid = -1;
  std::string address;
  std::string prompter;
};

PrivateBus* the_bus = nullptr;

void stop_bus() {
  if (!the_bus) return;
  gcr_mock_prompter_stop();
  if (the_bus->pid > 0) {
    kill(the_bus->pid, SIGTERM);
    waitpid(the_bus->pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(the_bus->dir, ec);
}

// The process's session connection; this reference keeps it for the process's life.
GDBusConnection* bus_connection() {
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c) throw std::runtime_error("no session bus");
  return c;
}

// One call on the provider; null on failure.
GVariant* call(const char* path, const char* interface, const char* method, GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus_connection(), kSecrets, path, interface, method, args,
                                     reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                     nullptr, nullptr);
}

bool name_has_owner() {
  GVariant* r = g_dbus_connection_call_sync(bus_connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kSecrets),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

bool default_collection_ready() {
  GVariant* r = call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!r) return false;
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  bool ready = std::strcmp(path, "/") != 0;
  g_variant_unref(r);
  return ready;
}

template <typename F>
void wait_for(F&& done, const char* what) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(std::string("timed out waiting for ") + what);
}

}  // namespace

void use_private_bus() {
  if (the_bus) return;
  auto* bus = new PrivateBus;
  bus->dir = make_temp_dir("bv-keychain-bus");
  fs::path conf = bus->dir / "bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << bus->dir.string()
                      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  bus->pid = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=3"}, current_env(),
                   -1, -1, -1, fds[1]);
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
  bus->address = line;
  setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
  the_bus = bus;
  std::atexit(stop_bus);
  const gchar* name = gcr_mock_prompter_start();
  if (!name) throw std::runtime_error("the mock prompter did not start");
  bus->prompter = name;
}

TestKeyring::TestKeyring() {
  use_private_bus();
  start();
}

TestKeyring::~TestKeyring() {
  stop();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

void TestKeyring::start() {
  if (pid_ > 0) return;
  if (root_.empty()) root_ = make_temp_dir("bv-keychain-home");
  for (const char* d : {"home", "data", "run"}) fs::create_directories(root_ / d);
  fs::permissions(root_ / "run", fs::perms::owner_all);
  Env env{{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
          {"HOME", (root_ / "home").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
          {"DBUS_SESSION_BUS_ADDRESS", the_bus->address},
          {"GNOME_KEYRING_TEST_PROMPTER", the_bus->prompter},
          {"LANG", "C"}};
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  int log = ::open((root_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, env, in[0], log, log);
  close(in[0]);
  if (log >= 0) close(log);
  ssize_t ignored = write(in[1], kTestPassword, std::strlen(kTestPassword));
  (void)ignored;
  close(in[1]);
  wait_for(default_collection_ready, "gnome-keyring");
}

void TestKeyring::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  wait_for([] { return !name_has_owner(); }, "gnome-keyring to leave the bus");
}

void TestKeyring::lock_all() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&b, "o", "/org/freedesktop/secrets/collection/login");
  GVariant* r = call(kServicePath, kServiceInterface, "Lock", g_variant_new("(ao)", &b), "(aoo)");
  if (!r) throw std::runtime_error("could not lock the login collection");
  g_variant_unref(r);
}

void TestKeyring::clear_default_alias() const {
  GVariant* r = call(kServicePath, kServiceInterface, "SetAlias", g_variant_new("(so)", "default", "/"), nullptr);
  if (!r) throw std::runtime_error("could not clear the default alias");
  g_variant_unref(r);
}

std::vector<std::string> TestKeyring::item_paths(
    const std::vector<std::pair<std::string, std::string>>& attributes) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  GVariant* r = call(kServicePath, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &b), "(aoao)");
  if (!r) throw std::runtime_error("could not search the keyring");
  std::vector<std::string> out;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(r, "(aoao)", &unlocked, &locked);
  for (GVariantIter* it : {unlocked, locked}) {
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "&o", &path)) out.emplace_back(path);
    g_variant_iter_free(it);
  }
  g_variant_unref(r);
  return out;
}

namespace {

// The child nodes under `path` on the provider.
std::size_t child_nodes(const char* path) {
  GVariant* r = call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (!r) return 0;
  const gchar* xml = nullptr;
  g_variant_get(r, "(&s)", &xml);
  std::size_t nodes = 0;
  for (const char* p = xml; (p = std::strstr(p, "<node name=")) != nullptr; ++p) ++nodes;
  g_variant_unref(r);
  return nodes;
}

}  // namespace

std::size_t TestKeyring::prompt_objects() const { return child_nodes("/org/freedesktop/secrets/prompt"); }

std::size_t TestKeyring::open_sessions() const { return child_nodes("/org/freedesktop/secrets/session"); }

void TestKeyring::expect_unlock(bool accept) {
  if (accept)
    gcr_mock_prompter_expect_password_ok(kTestPassword, nullptr);
  else
    gcr_mock_prompter_expect_password_cancel();
}

bool TestKeyring::prompts_done() { return !gcr_mock_prompter_is_expecting(); }

bool TestKeyring::prompting() { return gcr_mock_prompter_is_prompting(); }

void TestKeyring::answer_prompts_after(std::chrono::milliseconds delay) {
  gcr_mock_prompter_set_delay_msec(static_cast<guint>(delay.count()));
}

std::string TestKeyring::secret_tool(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Env env{{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
          {"DBUS_SESSION_BUS_ADDRESS", the_bus->address},
          {"LANG", "C"}};
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, in[0], out[1], out[1]);  // it prints attributes on stderr
  close(in[0]);
  close(out[1]);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

bool run_in_child(const std::string& test_name,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  Env env = current_env();
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  pid_t pid = spawn({"/proc/self/exe", "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests",
                     "--gtest_brief=1"},
                    env, -1, -1, -1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bv::keychain::testing
