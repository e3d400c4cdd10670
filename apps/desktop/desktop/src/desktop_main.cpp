// Start-up: the rendering decision and the telemetry switch while the
// process has one thread (besides a bounded look at the data folder, which
// reads no environment), the shell's services, the application context on
// a thread with an 8 MiB stack, then the event loop.
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/thread.hpp"
#include "desktop/app.hpp"
#include "desktop/machine.hpp"
#include "desktop/paths.hpp"
#include "desktop/render.hpp"
#include "dispatch/app_permissions.hpp"
#include "inference/engine.hpp"
#include "internal.hpp"

namespace bv::desktop {

namespace {
std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

webview_shell::Shell* g_running = nullptr;
bool g_setup_done = false;
struct PendingLaunch {
  std::vector<std::string> args;
  LaunchActivation activation;
};
std::optional<PendingLaunch> g_pending_launch;
}  // namespace

int desktop_main() {
  block_quit_signals();
  // The data folder's markers and its name are asked on a thread of their
  // own and waited for a bounded time: a second launch on a drive that does
  // not answer still hands over to the running program. Without them, the
  // rendering is decided as for a folder that has none.
  const auto data_folder = app_data_dir_path();
  const RenderInputs render = linux_render_inputs("/dev/dri", "/proc/sys/kernel/random/boot_id");
  const auto look = detail::look_at_data_folder(render, data_folder);
  const auto answer_by = std::chrono::steady_clock::now() + detail::kFirstLookLimit;
  apply_linux_render_mode(look.wait_until(answer_by) == std::future_status::ready
                              ? look.get().render
                              : plan_linux_render_mode(render));
  inference::disable_ort_telemetry();
  (void)fix_decode_threads();
  AppOptions options{launch_arguments()};

  // Shell services, in order: single instance, dialogs (GTK's, nothing to
  // register), notifications (the session bus, on use), launch at login;
  // global shortcuts follow the shell, on the display it opened. The single
  // instance is the data folder's; setup stops where there is none.
  const auto on_second = [](std::vector<std::string> args, std::string cwd, LaunchActivation activation) {
    if (!g_running || !g_setup_done) {
      // Setup opens the window itself; only a later visible launch waits.
      if (!has_hidden_argument(args)) g_pending_launch = PendingLaunch{std::move(args), std::move(activation)};
      return;
    }
    focus_main_window(*g_running, args, cwd, activation);
  };
  const auto role = data_folder ? detail::claim_single_instance(*data_folder, look, answer_by, options.args, on_second)
                                : detail::InstanceRole::Alone;
  if (role == detail::InstanceRole::Forwarded) return 0;
  if (role == detail::InstanceRole::Unanswered) {
    std::string body(kBusSilentText);
    body.append(" (").append(data_folder->string()).append(")");
    if (gtk_init_check(nullptr, nullptr)) detail::stop_with_window(kBusSilentTitle, body);
    std::string line(kBusSilentTitle);
    line.append(": ").append(body).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  detail::configure_launch_at_login({"--hidden"});
  if (auto refreshed = detail::launch_at_login().refresh(); !refreshed)
    std::fprintf(stderr, "launch at login: %s\n", refreshed.error().c_str());

  // Application context on its own thread.
  std::optional<AppContext> context;
  bool started = false;
  bool ok = run_on_thread_with_stack("app-context", 8u << 20, [&] {
    started = true;
    context = generated_context();
  });
  if (!started) stop_startup("unable to create thread with 8MiB stack");
  if (!ok || !context) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }

  webview_shell::ShellConfig config;
  config.scheme = "app";
  config.version = context->version;
  config.assets = context->assets;
  config.authority = context->authority
                         ? context->authority
                         : std::make_shared<webview_shell::PermissionAuthority>(dispatch::app_manifests(),
                                                                                 webview_shell::ResolvedGrants{});
  if (data_folder) config.data_dir = data_folder->string();
  // The windows' class (X11) and application id (Wayland) name the desktop
  // entry, app.brisvander.desktop, so that panels show its name and icon.
  g_set_prgname("app.brisvander");
  g_set_application_name("Brisvander");
  auto shell = webview_shell::Shell::create(std::move(config));
  if (!shell) stop_startup("error while running the Brisvander desktop shell", shell.error());
  // Global shortcuts once the toolkit has opened its display, which decides
  // between X11 and none at all (Wayland).
  detail::configure_global_shortcuts([](const webview_shell::Accelerator& combination,
                                        webview_shell::ShortcutState state) {
    if (g_running)
      on_live_shortcut(dispatch::AppHandle(g_running->state(), g_running->runtime(), g_running), combination, state);
  });
  webview_shell::Shell& sh = **shell;
  sh.set_dispatcher(dispatch::make_dispatcher(detail::app_commands(), dispatch::AppHandle(sh.state(), sh.runtime(), &sh)));
  g_running = &sh;
  watch_quit_signals(sh);

  auto run = sh.run([&]() -> Result<void> {
    auto r = setup_app(sh, *context, options);
    if (r) {
      g_setup_done = true;
      if (auto pending = std::exchange(g_pending_launch, std::nullopt))
        focus_main_window(sh, pending->args, "", pending->activation);
    }
    return r;
  });
  // A step that could not write to the data folder says so in the claim's
  // window; the folder is this run's by then.
  if (!run && data_folder) detail::stop_setup(*data_folder, "Failed to setup app", run.error());
  if (!run) {
    std::string line = "Failed to setup app: " + run.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(nullptr);
  // Worker threads are detached and end with the process.
  std::_Exit(quit_status(sh));
}

}  // namespace bv::desktop
