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
// run_on_main, quit, the window requests and has_window may be called from
// any thread.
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

// The GTK window and WebKit types, declared as GTK and WebKit declare them.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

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
  int min_width = 0;  // minimum inner size; 0 sets none
  int min_height = 0;
  bool resizable = true;
  bool keep_above = false;           // kept above other windows from the start
  bool focusable = true;             // false: the window never takes the input focus
  bool in_taskbar = true;            // false: the desktop's taskbar leaves it out
  bool background_throttling = true;  // false: timers and animations run on while hidden
  // The label of an open window whose web process this window's page shares,
  // which saves a process of its own; empty, or no such window: its own process.
  std::string web_process_of = {};
  // "#rrggbb": the window's and its web view's colour until the page paints
  // (the page's own background, so a dark page never opens white); empty:
  // the toolkit's.
  std::string background = {};
};

// A request to a path the application answers itself under its scheme
// (beside the page files and the command calls), from one of its own pages.
struct RouteRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // beneath the route's prefix, beginning with "/"
  std::string query;   // after "?", undecoded; empty when none
  Headers headers;     // names lowercased
  Bytes body;
  bool body_too_large = false;  // the body passed the route's limit; `body` is then empty
};

struct RouteResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Headers headers;
};

// Runs on the shell's blocking pool (it may wait on files), or in the
// route's lane, one request at a time each but several at once; its answer
// goes back on the loop.
using RouteHandler = std::function<RouteResponse(const RouteRequest&)>;

struct Route {
  std::string prefix;  // "/name": the path itself and every path beneath it
  std::size_t max_body_bytes = 64 * 1024;
  RouteHandler handler;
  // Where the handler waits on a drive that may stop answering: the
  // runtime's lane it runs in (TaskRuntime::try_spawn_on_lane) and its
  // limit; a request the full lane refuses is answered `refused` at once.
  // No lane: the blocking pool.
  std::string lane{};
  std::size_t lane_limit = 0;
  RouteResponse refused{};
};

// Requests to a window by label.
enum class WindowRequest { Unminimize, Show, Focus, Close };

// What a request answers when its window does not exist (any more).
std::string no_window_text(std::string_view label);
// What a request from another thread answers when the loop drops it at exit.
inline constexpr std::string_view kRequestDroppedText = "the window shell closed before the request ran";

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
  // Serves a path prefix of the scheme with the handler. Only a request from
  // a window of this shell whose page is one of the program's own reaches it
  // (no Origin header but the program's own); any other is refused before
  // the handler runs. Fails for a prefix that is not "/" and a name, that
  // overlaps the command path or is taken.
  bv::Result<void> add_route(Route route);

  // Any thread. A label names one window at a time.
  bv::Result<void> open_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;
  // Whether the page the window shows now listens to the event; false when
  // no window has the label.
  bool listens(std::string_view label, std::string_view event) const;
  // Main thread. Called with a window's label when the web process of its
  // page ends (crashed, killed, ended at a log-out): that page is gone, with
  // its listeners, until the window loads a page again.
  void on_page_gone(std::function<void(const std::string& label)> handler);
  // Main thread. Called with a window's label when its view begins to show
  // a new document (its first, a reload, another page): the old page is
  // gone with its listeners, and the new one knows nothing of what it began.
  void on_page_loaded(std::function<void(const std::string& label)> handler);
  // Whether the shell is being destroyed: a window that ends now ends with
  // it, and nothing it would start has a loop to run on.
  bool being_destroyed() const;

  // Any thread: on the loop's thread the request runs at once; from another
  // thread it runs on the loop and the caller waits for its answer.
  bv::Result<void> request_window(std::string_view label, WindowRequest request);
  // Keeps the window above others or not. Keeping it above fails where no
  // window can be (keep_above_limit: Wayland, where GTK 3 has no such request).
  bv::Result<void> set_keep_above(std::string_view label, bool on);
  // On: an empty input shape, so clicks pass through to what lies below;
  // off: the whole window takes input again.
  bv::Result<void> set_ignore_cursor_events(std::string_view label, bool on);
  // Runs fn as one task on the loop, as the requests above run, and answers
  // its result; a panic in fn is answered as its message. Lets a caller check
  // and change windows with nothing in between (open a window unless it
  // exists). Never call it from the loop with a lock that fn takes.
  bv::Result<void> call_on_loop(const std::function<bv::Result<void>()>& fn);

  // Main thread.
  bool close_window(std::string_view label);
  std::vector<std::string> window_labels() const;
  bool show_window(std::string_view label);
  bool hide_window(std::string_view label);
  // The GTK window behind a label, for the application's own window extras
  // (size hints, close handling); null when no window has the label.
  GtkWindow* native_window(std::string_view label) const;
  // The one web context (cache model, data folders, the page scheme) the
  // shell made for its windows, and the web view behind a label (null when
  // none has it), so that the engine set-up can be checked.
  WebKitWebContext* web_context() const;
  WebKitWebView* web_view(std::string_view label) const;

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
  bv::Result<void> open_window_on_loop(const WindowOptions& options);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<StateRegistry> state_;
  std::unique_ptr<TaskRuntime> runtime_;
};

// Decides whether a page address is one of the program's own pages.
bool is_own_page(std::string_view uri, std::string_view scheme);

// Event names: 1 to 128 bytes of ASCII letters, digits, '-', '_', ':' and '/'.
bool is_valid_event_name(std::string_view name);

}  // namespace bv::webview_shell
