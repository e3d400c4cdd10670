#pragma once
// The desktop web-view shell over GTK 3 and WebKitGTK 4.1: windows addressed
// by label, each holding one web view that loads the application's pages
// from its own URI scheme; command calls from pages carried over that scheme
// (JSON or raw bytes with headers in, JSON, bytes or an error value out),
// checked against the permission authority and handed to the application's
// dispatcher; events to every window or one label, from any thread.
//
// Threads: everything marked "main thread" must run on the thread that
// created the shell, which runs the GLib main loop. emit, emit_to,
// run_on_main and quit may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webview-shell/invoke.hpp"
#include "webview-shell/permissions.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

// The GTK window type, declared as GTK itself declares it.
typedef struct _GtkWindow GtkWindow;

namespace bv::webview_shell {

// One file of the application's own pages.
struct Asset {
  Bytes bytes;
  std::string mime_type = "application/octet-stream";
  int status = 200;
  Headers headers;  // extra response headers (for example the page's policy)
};

// Where the pages come from; the application hands one in. Called on the
// main thread with the request path ("/", "/assets/app.js").
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<Asset> fetch(std::string_view path) const = 0;
};

struct ShellConfig {
  std::string scheme = "app";  // pages load from <scheme>://localhost/
  std::string version;         // answered to the pages' version query
  std::shared_ptr<const AssetProvider> assets;
  std::shared_ptr<PermissionAuthority> authority;  // default: the shell's manifests, no grants
  std::size_t max_body_bytes = 128u << 20;         // larger call bodies are refused
  std::string data_dir;  // web storage and cache; empty keeps them in memory
  TaskRuntimeOptions runtime;
};

struct WindowOptions {
  std::string label;
  std::string path = "/";  // page on the app scheme
  std::string url;         // when set, loaded instead of path (any address)
  std::string title;
  int width = 1024;
  int height = 768;
  bool visible = true;
};

inline constexpr std::string_view kIpcPath = "/__ipc/";
inline constexpr std::string_view kVersionCommand = "plugin:app|version";
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

class Shell {
 public:
  // Main thread. Initialises GTK on first use; fails without a display.
  static bv::Result<std::unique_ptr<Shell>> create(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Main thread; before the first window.
  void set_dispatcher(Dispatcher dispatcher);
  bv::Result<void> add_capability(const WindowCapability& capability);

  // Main thread. A label names one window at a time.
  bv::Result<void> open_window(const WindowOptions& options);
  bool close_window(std::string_view label);
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  bool show_window(std::string_view label);
  bool hide_window(std::string_view label);
  // Leaves the minimised state, shows and focuses.
  bool present_window(std::string_view label);
  // The GTK window behind a label, for the application's own window extras
  // (size hints, close handling); null when no window has the label.
  GtkWindow* native_window(std::string_view label) const;

  // Any thread. The payload is JSON text; a window receives the event when
  // its page listens to it.
  void emit(std::string_view event, std::string payload_json);
  void emit_to(std::string_view label, std::string_view event, std::string payload_json);

  // Any thread: runs fn on the main loop (dropped if the shell is gone).
  void run_on_main(std::function<void()> fn);

  StateRegistry& state() { return *state_; }
  TaskRuntime& runtime() { return *runtime_; }
  const std::string& scheme() const;
  const std::string& version() const;

  // Main thread. Runs setup once when the loop starts, before anything else,
  // then the loop until quit(). A setup error ends the loop and is returned.
  bv::Result<void> run(std::function<bv::Result<void>()> setup);
  void quit();  // any thread

  // Main thread: turns the loop until done() holds or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<StateRegistry> state_;
  std::unique_ptr<TaskRuntime> runtime_;
};

// Decides whether a page address is one of the program's own pages.
bool is_own_page(std::string_view uri, std::string_view scheme);

// Event names: 1 to 128 bytes of ASCII letters, digits, '-', '_', ':' and '/'.
bool is_valid_event_name(std::string_view name);

}  // namespace bv::webview_shell
