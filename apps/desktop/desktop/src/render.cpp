#include "desktop/render.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/child_environment.hpp"
#include "desktop/context.hpp"
#include "desktop/paths.hpp"

namespace bv::desktop {

namespace fs = std::filesystem;

namespace {
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool unset_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v;
}

// Process and marker files are small; anything larger is not what we look for.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_file(path, 1u << 16);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool has_render_node(const fs::path& dri) {
  std::error_code ec;
  fs::directory_iterator it(dri, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < 7 || !name.starts_with("renderD")) continue;
    // A node this session may not open (another seat's, a remote
    // session's) renders nothing for us. Asked without opening it: opening
    // a discrete GPU's node wakes it from its sleep on a hybrid laptop.
    if (::faccessat(AT_FDCWD, it->path().c_str(), R_OK | W_OK, AT_EACCESS) != 0) continue;
    return true;
  }
  return false;
}

// The conditions a marker was judged under, written once while the process
// has a single thread and read by the watchdog thread started after it.
std::string g_marker_text;

// What the start-up decision found for the watchdog: written once while the
// process has a single thread, read by the watchdog thread started after it.
MarkerJudgement g_watchdog_judgement = MarkerJudgement::Judges;

// WebKit composites with "0"; any other value turns it off.
bool compositing_off(const std::optional<std::string>& value) { return value && !value->empty() && *value != "0"; }

bool dri_listable(const fs::path& dri) {
  std::error_code ec;
  fs::directory_iterator it(dri, ec);
  return !ec;
}
}  // namespace

std::optional<std::string> lean_request(const RenderInputs& in) {
  if (in.lean_env && !in.lean_env->empty()) return in.lean_env;
  if (in.data_dir) {
    std::error_code ec;
    (void)fs::symlink_status(*in.data_dir / "linux-lean-flag", ec);
    if (!ec) return std::string("1");
  }
  return std::nullopt;
}

bool software_rendering_likely(const RenderInputs& in) {
  if (in.libgl_always_software && (*in.libgl_always_software == "1" || *in.libgl_always_software == "true"))
    return true;
  if (!dri_listable(in.dri_dir)) return true;
  if (!has_render_node(in.dri_dir)) return true;
  if (in.data_dir) {
    auto marker = read_text(*in.data_dir / "linux-llvmpipe");
    if (marker && trim_ascii(*marker) == llvmpipe_marker_text(in)) return true;
  }
  return false;
}

bool lean_rendering_applies(const RenderInputs& in) {
  auto request = lean_request(in);
  if (!request) return false;
  if (*request == "force") return true;
  return *request == "1" && software_rendering_likely(in);
}

bool cpu_painting_applies(const RenderInputs& in) { return !lean_rendering_applies(in) && software_rendering_likely(in); }

std::string frontend_package_version() {
  auto manifest = nlohmann::json::parse(frontend_package_manifest(), nullptr, false);
  if (!manifest.is_object()) return "";
  auto it = manifest.find("version");
  if (it == manifest.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string judging_conditions(const fs::path& boot_id_file) {
  auto boot = read_text(boot_id_file);
  auto env = [](const char* name) { return env_text(name).value_or(""); };
  const std::string display =
      !env("WAYLAND_DISPLAY").empty() ? "wayland " + env("WAYLAND_DISPLAY") : "x11 " + env("DISPLAY");
  // The session type is left out: a launch at login often starts without it
  // where a launch from a terminal has it, and the display already tells.
  return "boot " + std::string(boot ? trim_ascii(*boot) : "") + "\nsession " + display;
}

std::string llvmpipe_marker_text(const RenderInputs& in) { return in.version + "\n" + in.judged_under; }

std::vector<RenderVariable> render_environment(const RenderInputs& in) {
  if (lean_rendering_applies(in)) return {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"MALLOC_ARENA_MAX", "2"}};
  if (!cpu_painting_applies(in)) return {};
  // A user who asked for painting on the GPU keeps compositing too: without
  // it the pages would be painted on the CPU all the same.
  if (in.cpu_rendering_env == "0") return {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
  std::vector<RenderVariable> set{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  // Pages painted on the CPU and not composited need no GL and no render
  // device; left to themselves, GTK's GL probe and WebKit's query of the
  // render device each load Mesa and LLVM into the program (about 15 MiB).
  // A user who composites keeps them.
  if (in.compositing_env != "0") {
    set.push_back({"GDK_GL", "disable"});
    set.push_back({"WEBKIT_DISABLE_DMABUF_RENDERER", "1"});
    // On Wayland, WebKit without a render device gives every web view after
    // the process's first a page of a wrong size (none at all on some
    // compositors): the compact window, or a main window opened again,
    // stayed blank. There it keeps the device, and Mesa with it.
    if (!in.wayland) set.push_back({"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"});
  }
  return set;
}

namespace {
// Whether a server answers on the local socket at the path (abstract where it
// begins with '@'): one that is gone leaves its socket file behind, and
// refuses. A full queue answers later, so it counts as there.
bool local_socket_answers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.front() == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN ||
                        errno == EINPROGRESS;
  ::close(fd);
  return answered;
}

// As the Wayland client library connects: a socket handed in by its number
// alone (one that is no open descriptor fails, with no other tried); else
// WAYLAND_DISPLAY's socket ("wayland-0" where unset), as a path or beneath
// an absolute XDG_RUNTIME_DIR, where a compositor answers.
bool wayland_connects(const DisplayVariables& v) {
  if (v.wayland_socket) {
    const char* text = v.wayland_socket->c_str();
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || fd < 0 || fd > INT_MAX) return false;
    return ::fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF;
  }
  const std::string name = v.wayland_display.value_or("wayland-0");
  if (name.starts_with('/')) return local_socket_answers(name);
  if (!v.runtime_dir || !v.runtime_dir->starts_with('/')) return false;
  return local_socket_answers(*v.runtime_dir + "/" + name);
}

// As the X client library opens DISPLAY: a local display (":N", "unix:N")
// where its server answers on its socket, abstract or in /tmp/.X11-unix; a
// display on another host is taken to open, as it cannot be asked without a
// name lookup.
bool x11_opens(const std::optional<std::string>& display) {
  if (!display || display->empty()) return false;
  std::string_view text = *display;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  if (!host.empty() && host != "unix") return true;
  std::string_view number = text.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string socket = "/tmp/.X11-unix/X" + std::string(number);
  return local_socket_answers("@" + socket) || local_socket_answers(socket);
}
}  // namespace

bool toolkit_opens_wayland(const DisplayVariables& v) {
  // GTK takes the list as it is written ("help" lists the backends and
  // tries them all), each backend in turn until one opens.
  std::string_view backends = v.gdk_backend && !v.gdk_backend->empty() && *v.gdk_backend != "help"
                                  ? std::string_view(*v.gdk_backend)
                                  : std::string_view("*");
  while (!backends.empty()) {
    const std::size_t comma = backends.find(',');
    const std::string_view backend = backends.substr(0, comma);
    backends = comma == std::string_view::npos ? std::string_view() : backends.substr(comma + 1);
    const bool any = backend == "*";
    if ((any || backend == "wayland") && wayland_connects(v)) return true;
    if ((any || backend == "x11") && x11_opens(v.x_display)) return false;
  }
  return false;
}

RenderInputs linux_render_inputs(const fs::path& dri_dir, const fs::path& boot_id_file) {
  RenderInputs in;
  in.judged_under = judging_conditions(boot_id_file);
  in.lean_env = env_text("BRISVANDER_LINUX_LEAN_RENDER");
  in.dri_dir = dri_dir;
  in.libgl_always_software = env_text("LIBGL_ALWAYS_SOFTWARE");
  in.version = frontend_package_version();
  in.cpu_rendering_env = env_text("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  in.compositing_env = env_text("WEBKIT_DISABLE_COMPOSITING_MODE");
  in.wayland = toolkit_opens_wayland({env_text("GDK_BACKEND"), env_text("WAYLAND_DISPLAY"), env_text("WAYLAND_SOCKET"),
                                      env_text("XDG_RUNTIME_DIR"), env_text("DISPLAY")});
  return in;
}

RenderPlan plan_linux_render_mode(const RenderInputs& in) {
  RenderPlan plan;
  plan.marker_text = llvmpipe_marker_text(in);
  plan.set = render_environment(in);
  plan.lean = lean_rendering_applies(in);
  return plan;
}

void apply_linux_render_mode(const RenderPlan& plan) {
  const bool user_compositing_off = compositing_off(env_text("WEBKIT_DISABLE_COMPOSITING_MODE"));
  g_marker_text = plan.marker_text;
  for (const auto& [name, value] : plan.set) {
    if (!unset_or_empty(name)) continue;  // the user's own value stands
    setenv(name, value, 1);
    note_own_variable(name);  // the program's choice, not the user's: kept from the programs it opens
    if (std::string_view(name) == "MALLOC_ARENA_MAX") mallopt(M_ARENA_MAX, 2);
  }
  if (user_compositing_off || plan.lean)
    g_watchdog_judgement = MarkerJudgement::Leaves;
  else if (compositing_off(env_text("WEBKIT_DISABLE_COMPOSITING_MODE")))
    g_watchdog_judgement = MarkerJudgement::RenewsOnly;
  else
    g_watchdog_judgement = MarkerJudgement::Judges;
}

void decide_linux_render_mode(const fs::path& dri_dir, const fs::path& boot_id_file) {
  RenderInputs in = linux_render_inputs(dri_dir, boot_id_file);
  in.data_dir = app_data_dir_path();
  apply_linux_render_mode(plan_linux_render_mode(in));
}

MarkerJudgement watchdog_judgement() { return g_watchdog_judgement; }

const std::string& watchdog_marker_text() { return g_marker_text; }

Result<void> set_linux_lean_flag(bool on) {
  auto dir = app_data_dir_path();
  if (!dir) return fail("no data folder");
  fs::path flag = *dir / "linux-lean-flag";
  if (on) {
    // The data folder is made once, at the start: one deleted under the
    // program is not made again around the flag.
    if (auto ec = make_dirs_within(*dir, *dir)) return fail("cannot use the data folder " + dir->string() + ": " + ec.message());
    return write_file_atomic(flag, std::string_view{}, kPrivateFileMode);
  }
  std::error_code ec;
  fs::remove(flag, ec);
  if (ec) return fail(ec.message());
  return {};
}

LlvmpipeVerdict scan_webkit_llvmpipe(const fs::path& proc_root, std::uint32_t own_pid) {
  struct Proc {
    std::uint32_t pid;
    std::uint32_t ppid;
    std::string comm;
  };
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return LlvmpipeVerdict::Undecided;
  std::vector<Proc> procs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size() || name.empty()) continue;
    auto stat = read_text(it->path() / "stat");
    if (!stat) continue;
    auto open = stat->find('(');
    auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state, ppid_text;
    if (!(rest >> state >> ppid_text)) continue;
    std::uint32_t ppid = 0;
    auto [pend, perr] = std::from_chars(ppid_text.data(), ppid_text.data() + ppid_text.size(), ppid);
    if (perr != std::errc() || pend != ppid_text.data() + ppid_text.size()) continue;
    procs.push_back({pid, ppid, stat->substr(open + 1, close - open - 1)});
  }
  std::vector<std::uint32_t> tree{own_pid};
  std::set<std::uint32_t> members{own_pid};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& p : procs)
      if (p.ppid == tree[i] && members.insert(p.pid).second) tree.push_back(p.pid);
  bool web = false;
  for (const auto& p : procs)
    if (members.contains(p.pid) && p.comm.size() >= 13 && p.comm.starts_with("WebKitWebProc")) {
      web = true;
      break;
    }
  if (!web) return LlvmpipeVerdict::Undecided;
  for (std::uint32_t pid : tree) {
    fs::directory_iterator tasks(proc_root / std::to_string(pid) / "task", ec);
    if (ec) continue;
    for (; tasks != fs::directory_iterator(); tasks.increment(ec)) {
      if (ec) break;
      auto comm = read_text(tasks->path() / "comm");
      if (comm && comm->size() >= 9 && comm->starts_with("llvmpipe-")) return LlvmpipeVerdict::Llvmpipe;
    }
  }
  return LlvmpipeVerdict::Hardware;
}

void record_llvmpipe_marker(const fs::path& data_dir, LlvmpipeVerdict verdict, std::string_view marker_text,
                            MarkerJudgement judgement) {
  if (verdict == LlvmpipeVerdict::Undecided || judgement == MarkerJudgement::Leaves) return;
  // An uncomposited page starts no rasterizer threads on any machine, so
  // seeing none there says nothing about the machine.
  if (verdict == LlvmpipeVerdict::Hardware && judgement == MarkerJudgement::RenewsOnly) return;
  fs::path marker = data_dir / "linux-llvmpipe";
  if (verdict == LlvmpipeVerdict::Llvmpipe) {
    // Never the data folder made again: the claim at the start made it.
    if (make_dirs_within(data_dir, data_dir)) return;
    (void)write_file_atomic(marker, marker_text, kPrivateFileMode);
  } else {
    std::error_code ec;
    fs::remove(marker, ec);
  }
}

void start_llvmpipe_watchdog(const fs::path& claimed_folder) {
  spawn_detached("render-watchdog", [claimed_folder] {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      auto verdict = scan_webkit_llvmpipe("/proc", static_cast<std::uint32_t>(::getpid()));
      record_llvmpipe_marker(claimed_folder, verdict, watchdog_marker_text(), watchdog_judgement());
  });
}

}  // namespace bv::desktop
