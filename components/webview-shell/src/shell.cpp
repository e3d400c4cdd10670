#include "webview-shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "bridge_script.hpp"
#include "page_language.hpp"
#include "webview-shell/display.hpp"

namespace bv::webview_shell {

namespace {

constexpr std::string_view kKeyHeader = "x-ipc-key";
constexpr std::string_view kBodyHeader = "x-ipc-body";
constexpr std::size_t kMaxCommandName = 256;
// Listener registrations one page may hold; a page that only ever adds
// listeners cannot grow the back end's table without end.
constexpr std::size_t kMaxListeners = 4096;

// Runs fn on a later turn of the default main loop, never at once.
void post_idle(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The thread that initialised GTK and runs the main loop.
std::atomic<std::thread::id> g_main_thread{};

// Runs fn on the main loop's thread: at once when already there, else on the
// loop's next turn. (GLib's own invoke would run it on the calling thread
// whenever the loop happens not to hold its context.)
void post_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == g_main_thread.load()) {
    fn();
  } else {
    post_idle(std::move(fn));
  }
}

void unref_on_main(gpointer object) {
  if (std::this_thread::get_id() == g_main_thread.load()) {
    g_object_unref(object);
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
}

std::string random_key() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) bv::panic("the system's random source failed");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

GBytes* bytes_from(Bytes&& data) {
  auto* heap = new Bytes(std::move(data));
  return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<Bytes*>(p); },
                                    heap);
}

GBytes* bytes_from(std::string&& text) {
  auto* heap = new std::string(std::move(text));
  return g_bytes_new_with_free_func(heap->data(), heap->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
}

void finish_with(WebKitURISchemeRequest* req, GBytes* body, const char* content_type, int status,
                 const Headers& extra) {
  gsize size = g_bytes_get_size(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : extra.all()) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void finish_answer(WebKitURISchemeRequest* req, Answer&& answer) {
  Headers h;
  h.add("cache-control", "no-store");
  if (auto* j = std::get_if<JsonAnswer>(&answer)) {
    h.add("x-ipc-answer", "json");
    finish_with(req, bytes_from(std::move(j->text)), "application/json", 200, h);
  } else if (auto* b = std::get_if<BytesAnswer>(&answer)) {
    h.add("x-ipc-answer", "bytes");
    finish_with(req, bytes_from(std::move(b->bytes)), "application/octet-stream", 200, h);
  } else {
    h.add("x-ipc-answer", "error");
    finish_with(req, bytes_from(std::move(std::get<ErrorAnswer>(answer).json)), "application/json", 200, h);
  }
}

// A call without a trusted sender gets no answer: the request ends as a
// failed load, which the page sees as a network error.
void drop_call(WebKitURISchemeRequest* req, std::string_view reason) {
  bv::emit_diag("WV-01", {{"dropped", std::string(reason)}});
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "call dropped");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

Reply reply_for(WebKitURISchemeRequest* req) {
  g_object_ref(req);
  std::shared_ptr<WebKitURISchemeRequest> held(req, [](WebKitURISchemeRequest* r) { unref_on_main(r); });
  return Reply([held](Answer a) {
    post_main([held, a = std::move(a)]() mutable { finish_answer(held.get(), std::move(a)); });
  });
}

// Reads the whole body, refusing more than limit bytes.
bv::Result<Bytes> read_body(WebKitURISchemeRequest* req, std::size_t limit) {
  Bytes out;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(req);
  if (!stream) return out;
  std::vector<std::uint8_t> buf(1u << 20);
  while (true) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(stream, buf.data(), buf.size(), nullptr, &err);
    if (n < 0) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      g_object_unref(stream);
      return bv::fail("could not read the call's body: " + msg);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      g_object_unref(stream);
      return bv::fail(fmt::format("the call's body is larger than the limit of {} bytes", limit));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  g_object_unref(stream);
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_own_page(std::string_view uri, std::string_view scheme) {
  std::string want = lowered(scheme) + "://localhost";
  std::string have = lowered(uri.substr(0, std::min(uri.size(), want.size() + 1)));
  if (!have.starts_with(want)) return false;
  return have.size() == want.size() || have[want.size()] == '/';
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// One request from another thread, waiting for its answer from the loop.
struct LoopCall {
  std::function<bv::Result<void>()> fn;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bv::Result<void>> answer;

  void finish(bv::Result<void> r) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer = std::move(r);
    }
    answered.notify_all();
  }
  bv::Result<void> wait() {
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    return *answer;
  }
};

// Timers, animations and DOM timers of a hidden page run at full rate.
void disable_background_throttling(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageCSSAnimationSuspension" ||
        id == "DOMTimersThrottling")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, std::set<std::uint64_t>> listeners;  // event -> handler ids
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  ShellConfig config;
  TaskRuntime* runtime = nullptr;  // the shell's, for the routes' handlers
  std::string key;
  std::string ipc_base;
  std::string bridge;
  WebKitWebContext* context = nullptr;
  Dispatcher dispatcher;
  std::vector<Route> routes;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  std::map<WebKitWebView*, WindowEntry*> by_view;
  std::vector<std::function<void(const std::string&)>> page_gone;    // main thread
  std::vector<std::function<void(const std::string&)>> page_loaded;  // main thread

  // Requests from other threads not yet run; the only part of the shell that
  // other threads touch.
  std::mutex calls_mutex;
  std::set<std::shared_ptr<LoopCall>> pending_calls;
  bool closing = false;

  bool is_closing() {
    std::lock_guard lock(calls_mutex);
    return closing;
  }

  // On the loop: runs a call unless it was answered as dropped meanwhile.
  void run_call(const std::shared_ptr<LoopCall>& call) {
    {
      std::lock_guard lock(calls_mutex);
      if (pending_calls.erase(call) == 0) return;
    }
    call->finish(run_guarded(call->fn));
  }

  static bv::Result<void> run_guarded(const std::function<bv::Result<void>()>& fn) {
    auto r = bv::catch_panic("window request", fn);
    if (!r) return bv::fail(r.error().message);
    return std::move(*r);
  }

  // Answers every waiting call as dropped and refuses new ones; the loop
  // will not run them any more.
  void drop_calls() {
    std::set<std::shared_ptr<LoopCall>> dropped;
    {
      std::lock_guard lock(calls_mutex);
      closing = true;
      dropped.swap(pending_calls);
    }
    for (const auto& call : dropped) call->finish(bv::fail(std::string(kRequestDroppedText)));
  }

  bv::Result<void> call(const std::function<bv::Result<void>()>& fn) {
    if (std::this_thread::get_id() == g_main_thread.load()) return run_guarded(fn);
    auto pending = std::make_shared<LoopCall>();
    pending->fn = fn;
    {
      std::lock_guard lock(calls_mutex);
      if (closing) return bv::fail(std::string(kRequestDroppedText));
      pending_calls.insert(pending);
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // Should the source go without running, the call stays pending until
    // drop_calls answers it.
    post_idle([weak, pending] {
      if (auto self = weak.lock()) self->run_call(pending);
    });
    return pending->wait();
  }

  ~Impl() {
    while (!windows.empty()) gtk_widget_destroy(windows.begin()->second->window);
    if (context) g_object_unref(context);
  }

  void on_request(WebKitURISchemeRequest* req) {
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    if (path.starts_with(kIpcPath)) {
      on_invoke(req, path.substr(kIpcPath.size()));
      return;
    }
    for (const auto& route : routes) {
      if (path == route.prefix || (path.starts_with(route.prefix) && path[route.prefix.size()] == '/')) {
        on_route(req, route, path.substr(route.prefix.size()));
        return;
      }
    }
    std::optional<Asset> asset = config.assets ? config.assets->fetch(path) : std::nullopt;
    if (!asset) {
      finish_with(req, bytes_from(std::string("not found")), "text/plain", 404, Headers{});
      return;
    }
    finish_with(req, bytes_from(std::move(asset->bytes)), asset->mime_type.c_str(), asset->status, asset->headers);
  }

  void on_invoke(WebKitURISchemeRequest* req, std::string_view escaped_name) {
    Headers headers;
    std::optional<std::string> key_seen;
    bool raw = false;
    struct Collect {
      Headers* headers;
      std::optional<std::string>* key;
      bool* raw;
    } collect{&headers, &key_seen, &raw};
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer data) {
            auto* c = static_cast<Collect*>(data);
            std::string n = lowered(name);
            if (n == kKeyHeader) {
              *c->key = value;
            } else if (n == kBodyHeader) {
              *c->raw = std::string_view(value) == "bytes";
            } else {
              c->headers->add(n, value);
            }
          },
          &collect);
    }
    if (!key_seen || *key_seen != key) {
      drop_call(req, "missing or wrong invoke key");
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    auto w = by_view.find(view);
    if (w == by_view.end()) {
      drop_call(req, "call from an unknown web view");
      return;
    }
    WindowEntry& window = *w->second;
    const char* page = webkit_web_view_get_uri(view);
    PageOrigin origin{is_own_page(page ? page : "", config.scheme), ""};
    if (!origin.local) origin.url = page ? page : "";

    Reply reply = reply_for(req);
    std::string name;
    if (char* un = g_uri_unescape_string(std::string(escaped_name).c_str(), nullptr)) {
      name = un;
      g_free(un);
    }
    if (name.empty() || name.size() > kMaxCommandName ||
        !config.authority->allows(name, window.label, window.label, origin)) {
      reply.error(not_allowed_text(name.substr(0, kMaxCommandName)));
      return;
    }
    auto body = read_body(req, config.max_body_bytes);
    if (!body) {
      reply.error(body.error());
      return;
    }
    Invocation inv;
    inv.command = std::move(name);
    if (raw) {
      inv.body = std::move(*body);
    } else {
      inv.body = JsonBody{std::string(body->begin(), body->end())};
    }
    inv.headers = std::move(headers);
    inv.window = window.label;
    inv.own_page = origin.local;

    if (inv.command.starts_with(kShellCommandPrefix)) {
      shell_command(window, inv, reply);
      return;
    }
    if (!dispatcher) {
      reply.error(not_found_text(inv.command));
      return;
    }
    std::string command = inv.command;
    auto taken = bv::catch_panic("command " + command, [&] { return dispatcher(std::move(inv), reply); });
    if (!taken) {
      reply.error(panicked_text(command, taken.error().message));
    } else if (!*taken) {
      reply.error(not_found_text(command));
    }
  }

  // A route answers only the program's own pages in this shell's windows: a
  // page of another origin, loaded into a window or anywhere else, never
  // reaches the handler.
  void on_route(WebKitURISchemeRequest* req, const Route& route, std::string_view rest) {
    auto refuse = [&](int status, std::string_view why) {
      bv::emit_diag("WV-03", {{"route", route.prefix}, {"refused", std::string(why)}});
      Headers h;
      h.add("cache-control", "no-store");
      std::string body = status == 403 ? R"({"error":{"code":"forbidden","message":"Not allowed."}})"
                                       : R"({"error":{"code":"bad_request","message":"The request could not be read."}})";
      finish_with(req, bytes_from(std::move(body)), "application/json", status, h);
    };
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    if (!view || !by_view.contains(view)) return refuse(403, "request from an unknown web view");
    const char* page = webkit_web_view_get_uri(view);
    if (!is_own_page(page ? page : "", config.scheme)) return refuse(403, "request from another origin's page");
    RouteRequest rr;
    rr.method = webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req) : "GET";
    rr.path = rest.empty() ? "/" : std::string(rest);
    if (const char* uri = webkit_uri_scheme_request_get_uri(req)) {
      std::string_view u(uri);
      auto q = u.find('?');
      if (q != std::string_view::npos) rr.query = std::string(u.substr(q + 1, u.find('#', q) - q - 1));
    }
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer data) {
            static_cast<Headers*>(data)->add(lowered(name), value);
          },
          &rr.headers);
    }
    if (auto origin = rr.headers.get("origin"); origin && lowered(*origin) != lowered(config.scheme) + "://localhost")
      return refuse(403, "request with another origin");
    auto body = read_body(req, route.max_body_bytes);
    if (body) {
      rr.body = std::move(*body);
    } else if (body.error().find("larger than the limit") != std::string::npos) {
      rr.body_too_large = true;
    } else {
      return refuse(400, body.error());
    }
    // The handler may keep files (the built-in account service's store in
    // the data folder): it runs on the blocking pool, and the answer goes
    // back to the request on the loop, which never waits on its disk.
    g_object_ref(req);
    std::shared_ptr<WebKitURISchemeRequest> held(req, [](WebKitURISchemeRequest* r) { unref_on_main(r); });
    auto send = [held](RouteResponse resp) {
      resp.headers.add("cache-control", "no-store");
      post_main([held, resp = std::move(resp)]() mutable {
        finish_with(held.get(), bytes_from(std::move(resp.body)), resp.content_type.c_str(), resp.status,
                    resp.headers);
      });
    };
    auto answer = [handler = route.handler, prefix = route.prefix, rr = std::move(rr), send]() {
      auto answered = bv::catch_panic("route " + prefix, [&] { return handler(rr); });
      RouteResponse resp;
      if (answered) {
        resp = std::move(*answered);
      } else {
        resp.status = 500;
        resp.body = R"({"error":{"code":"internal","message":"Something went wrong."}})";
      }
      send(std::move(resp));
    };
    if (!runtime) {
      answer();
    } else if (route.lane.empty()) {
      runtime->spawn_blocking(std::move(answer));
    } else if (!runtime->try_spawn_on_lane(route.lane, route.lane_limit, std::move(answer))) {
      send(route.refused);
    }
  }

  void shell_command(WindowEntry& window, const Invocation& inv, const Reply& reply) {
    if (inv.command == kVersionCommand) {
      reply.json(json_quote(config.version));
      return;
    }
    bool listen = inv.command == kListenCommand;
    if (!listen && inv.command != kUnlistenCommand) {
      reply.error(not_found_text(inv.command));
      return;
    }
    const auto* body = std::get_if<JsonBody>(&inv.body);
    nlohmann::json args = body ? nlohmann::json::parse(body->text, nullptr, false) : nlohmann::json();
    const char* id_key = listen ? "handler" : "eventId";
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string() || !args.contains(id_key) ||
        !args[id_key].is_number_unsigned()) {
      reply.error(fmt::format("{} expects an event name and a numeric {}", inv.command, id_key));
      return;
    }
    std::string event = args["event"].get<std::string>();
    if (!is_valid_event_name(event)) {
      reply.error(fmt::format("not an event name: {}", event.substr(0, 128)));
      return;
    }
    auto id = args[id_key].get<std::uint64_t>();
    if (listen) {
      std::size_t held = 0;
      for (const auto& [_, ids] : window.listeners) held += ids.size();
      if (held >= kMaxListeners) {
        reply.error(fmt::format("a page may hold at most {} event listeners", kMaxListeners));
        return;
      }
      window.listeners[event].insert(id);
      reply.json(std::to_string(id));
    } else {
      if (auto it = window.listeners.find(event); it != window.listeners.end()) {
        it->second.erase(id);
        if (it->second.empty()) window.listeners.erase(it);
      }
      reply.json("null");
    }
  }

  void deliver(const std::string* label, const std::string& event, const std::string& payload) {
    std::string script;
    for (auto& [name, w] : windows) {
      if (label && name != *label) continue;
      if (!w->listeners.contains(event)) continue;
      if (script.empty())
        script = fmt::format("window.__bvShell&&window.__bvShell.__deliver({},{});", json_quote(event), payload);
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  void post_emit(std::optional<std::string> label, std::string_view event, std::string payload) {
    if (!is_valid_event_name(event)) {
      bv::emit_diag("WV-02", {{"event_dropped", "invalid name"}});
      return;
    }
    if (!nlohmann::json::accept(payload)) {
      bv::emit_diag("WV-02", {{"event_dropped", std::string(event)}, {"reason", "payload is not JSON"}});
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    post_main([weak, label = std::move(label), event = std::string(event), payload = std::move(payload)] {
      if (auto self = weak.lock()) self->deliver(label ? &*label : nullptr, event, payload);
    });
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto it = self->windows.begin(); it != self->windows.end(); ++it) {
      if (it->second->window == widget) {
        self->by_view.erase(it->second->view);
        self->windows.erase(it);
        return;
      }
    }
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A new document starts with no listeners of its own.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto it = self->by_view.find(view);
    if (it == self->by_view.end()) return;
    it->second->listeners.clear();
    const std::string label = it->second->label;
    // A handler may close windows or add handlers: call a copy.
    const auto handlers = self->page_loaded;
    for (const auto& handler : handlers) handler(label);
  }

  // A dead web process runs no listener of its page; the window keeps its
  // view, which loads a page again only when asked.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->by_view.find(view);
    if (it == self->by_view.end()) return;
    it->second->listeners.clear();
    const std::string label = it->second->label;
    // A handler may close windows or add handlers: call a copy.
    const auto handlers = self->page_gone;
    for (const auto& handler : handlers) handler(label);
  }

  // WebKit holds a page's sound until the user acts, so a sound check that
  // plays its tone on a timer would stay silent. The program's own pages may
  // start sound by themselves; pages from elsewhere keep the default.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* self = static_cast<Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_own_page(uri, self->config.scheme)) return FALSE;
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    webkit_policy_decision_use_with_policies(decision, policies);
    g_object_unref(policies);
    return TRUE;
  }

  WindowEntry* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

Shell::Shell(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)),
      state_(std::make_unique<StateRegistry>()),
      runtime_(std::make_unique<TaskRuntime>(impl_->config.runtime)) {
  impl_->runtime = runtime_.get();
}

Shell::~Shell() {
  // Tasks may still answer calls or emit; they finish before the windows go.
  // A task waiting on a window request would wait for a loop that no longer
  // turns: those requests fail instead.
  impl_->drop_calls();
  runtime_.reset();
  impl_->runtime = nullptr;
  impl_.reset();
}

bv::Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
  static std::atomic<bool> initialised{false};
  if (!initialised.load()) {
    if (!gtk_init_check(nullptr, nullptr)) return bv::fail("cannot open a display for the windows");
    g_main_thread = std::this_thread::get_id();
    initialised = true;
  }
  if (std::this_thread::get_id() != g_main_thread.load())
    return bv::fail("the shell must be made on the thread that runs the main loop");
  if (config.scheme.empty()) return bv::fail("the shell needs a URI scheme for its pages");
  for (char c : config.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return bv::fail("not a URI scheme name: " + config.scheme);
  if (!config.authority)
    config.authority = std::make_shared<PermissionAuthority>(shell_manifests(), ResolvedGrants{});

  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->key = random_key();
  impl->ipc_base = impl->config.scheme + "://localhost" + std::string(kIpcPath);
  impl->bridge = detail::bridge_script(impl->key, impl->ipc_base);

  WebKitWebsiteDataManager* data = nullptr;
  if (impl->config.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string base = impl->config.data_dir + "/webview";
    std::string cache = impl->config.data_dir + "/webview-cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (const auto language = detail::page_language_for(ctype ? ctype : "")) {
    const char* languages[] = {language->c_str(), nullptr};
    webkit_web_context_set_preferred_languages(impl->context, languages);
  }
  webkit_web_context_register_uri_scheme(
      impl->context, impl->config.scheme.c_str(),
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<Impl*>(self)->on_request(req); }, impl.get(),
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::set_dispatcher(Dispatcher dispatcher) { impl_->dispatcher = std::move(dispatcher); }

bv::Result<void> Shell::add_capability(const WindowCapability& capability) {
  return impl_->config.authority->add_capability(capability);
}

bv::Result<void> Shell::add_route(Route route) {
  std::string_view name = std::string_view(route.prefix).substr(route.prefix.empty() ? 0 : 1);
  if (!route.prefix.starts_with('/') || name.empty() || name.size() > 64) return bv::fail("a route prefix is \"/\" and a name");
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return bv::fail("a route prefix is \"/\" and a name");
  if (std::string(kIpcPath).starts_with(route.prefix + "/")) return bv::fail("the command path is not a route");
  for (const auto& r : impl_->routes)
    if (r.prefix == route.prefix) return bv::fail("the route " + route.prefix + " is taken");
  if (!route.handler) return bv::fail("a route needs a handler");
  impl_->routes.push_back(std::move(route));
  return {};
}

// The window and its view in the page's background colour from the first
// frame: the view otherwise shows white, and the window the toolkit's theme,
// until the web process has loaded and painted the page.
void paint_before_page(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba{};
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: {}; }}", colour);
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

std::string no_window_text(std::string_view label) { return fmt::format("no window is labelled {}", label); }

bv::Result<void> Shell::open_window(const WindowOptions& options) {
  return impl_->call([&] { return open_window_on_loop(options); });
}

bv::Result<void> Shell::open_window_on_loop(const WindowOptions& options) {
  if (options.label.empty()) return bv::fail("a window needs a label");
  if (impl_->find(options.label)) return bv::fail(fmt::format("a window labelled {} already exists", options.label));
  std::string url = options.url.empty() ? impl_->config.scheme + "://localhost" + options.path : options.url;

  auto entry = std::make_unique<WindowEntry>();
  entry->label = options.label;
  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(entry->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(entry->window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(entry->window), options.resizable);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = std::max(options.min_width, 1);
    geometry.min_height = std::max(options.min_height, 1);
    gtk_window_set_geometry_hints(GTK_WINDOW(entry->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.keep_above) gtk_window_set_keep_above(GTK_WINDOW(entry->window), TRUE);
  if (!options.focusable) {
    gtk_window_set_accept_focus(GTK_WINDOW(entry->window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(entry->window), FALSE);
  }
  if (!options.in_taskbar) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(entry->window), TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge, and with it the invoke key, only reaches the program's own pages.
  std::string own = impl_->config.scheme + "://localhost/*";
  const char* allow[] = {own.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(impl_->bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // A view related to another shares that view's web process (and so its
  // context); one without starts a web process of its own in the context.
  WindowEntry* sibling = options.web_process_of.empty() ? nullptr : impl_->find(options.web_process_of);
  entry->view = sibling ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling->view,
                                                       "user-content-manager", content, nullptr))
                        : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!options.background_throttling) disable_background_throttling(entry->view);
  if (!options.background.empty()) paint_before_page(entry->window, entry->view, options.background);
  gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));
  g_signal_connect(entry->window, "destroy", G_CALLBACK(Impl::on_destroy), impl_.get());
  g_signal_connect(entry->view, "load-changed", G_CALLBACK(Impl::on_load_changed), impl_.get());
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
  g_signal_connect(entry->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), impl_.get());

  WindowEntry* raw = entry.get();
  impl_->by_view.emplace(raw->view, raw);
  impl_->windows.emplace(options.label, std::move(entry));
  webkit_web_view_load_uri(raw->view, url.c_str());
  if (options.visible) {
    gtk_widget_show_all(raw->window);
  } else {
    gtk_widget_show(GTK_WIDGET(raw->view));
  }
  return {};
}

bool Shell::close_window(std::string_view label) {
  WindowEntry* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_destroy(w->window);  // the destroy handler forgets it
  return true;
}

bool Shell::has_window(std::string_view label) const {
  bool found = false;
  auto asked = impl_->call([&]() -> bv::Result<void> {
    found = impl_->find(label) != nullptr;
    return {};
  });
  return asked && found;
}

bool Shell::listens(std::string_view label, std::string_view event) const {
  bool found = false;
  auto asked = impl_->call([&]() -> bv::Result<void> {
    const WindowEntry* w = impl_->find(label);
    found = w && w->listeners.contains(std::string(event));
    return {};
  });
  return asked && found;
}

void Shell::on_page_gone(std::function<void(const std::string& label)> handler) {
  impl_->page_gone.push_back(std::move(handler));
}

void Shell::on_page_loaded(std::function<void(const std::string& label)> handler) {
  impl_->page_loaded.push_back(std::move(handler));
}

// The windows go while impl_ is already reset.
bool Shell::being_destroyed() const { return !impl_ || impl_->is_closing(); }

bv::Result<void> Shell::request_window(std::string_view label, WindowRequest request) {
  return impl_->call([&]() -> bv::Result<void> {
    WindowEntry* w = impl_->find(label);
    if (!w) return bv::fail(no_window_text(label));
    GtkWindow* window = GTK_WINDOW(w->window);
    switch (request) {
      case WindowRequest::Unminimize:
        gtk_window_deiconify(window);
        break;
      case WindowRequest::Show:
        gtk_widget_show_all(w->window);
        break;
      case WindowRequest::Focus:
        gtk_window_present(window);
        break;
      case WindowRequest::Close:
        gtk_widget_destroy(w->window);  // the destroy handler forgets it
        break;
    }
    return {};
  });
}

bv::Result<void> Shell::set_keep_above(std::string_view label, bool on) {
  return impl_->call([&]() -> bv::Result<void> {
    WindowEntry* w = impl_->find(label);
    if (!w) return bv::fail(no_window_text(label));
    if (auto limit = keep_above_limit(); limit && on) return bv::fail(*limit);
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    return {};
  });
}

bv::Result<void> Shell::set_ignore_cursor_events(std::string_view label, bool on) {
  return impl_->call([&]() -> bv::Result<void> {
    WindowEntry* w = impl_->find(label);
    if (!w) return bv::fail(no_window_text(label));
    // Set on the widget, so that the shape also holds when it is realised later.
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w->window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w->window, nullptr);
    }
    return {};
  });
}

bv::Result<void> Shell::call_on_loop(const std::function<bv::Result<void>()>& fn) { return impl_->call(fn); }

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : impl_->windows) out.push_back(label);
  return out;
}

bool Shell::show_window(std::string_view label) {
  WindowEntry* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_show_all(w->window);
  return true;
}

bool Shell::hide_window(std::string_view label) {
  WindowEntry* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_hide(w->window);
  return true;
}

GtkWindow* Shell::native_window(std::string_view label) const {
  WindowEntry* w = impl_->find(label);
  return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebContext* Shell::web_context() const { return impl_->context; }

WebKitWebView* Shell::web_view(std::string_view label) const {
  WindowEntry* w = impl_->find(label);
  return w ? w->view : nullptr;
}

void Shell::emit(std::string_view event, std::string payload_json) {
  impl_->post_emit(std::nullopt, event, std::move(payload_json));
}

void Shell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  impl_->post_emit(std::string(label), event, std::move(payload_json));
}

void Shell::run_on_main(std::function<void()> fn) {
  std::weak_ptr<Impl> weak = impl_;
  post_main([weak, fn = std::move(fn)] {
    if (weak.lock()) fn();
  });
}

const std::string& Shell::scheme() const { return impl_->config.scheme; }
const std::string& Shell::version() const { return impl_->config.version; }

bv::Result<void> Shell::run(std::function<bv::Result<void>()> setup) {
  std::optional<std::string> failure;
  // Deferred, so that setup runs inside the loop that gtk_main starts.
  post_idle([&] {
    auto r = bv::catch_panic("setup", setup);
    if (!r) {
      failure = r.error().message;
    } else if (!*r) {
      failure = r->error();
    }
    if (failure) gtk_main_quit();
  });
  gtk_main();
  if (failure) return bv::fail(*failure);
  return {};
}

void Shell::quit() {
  post_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source so the wait wakes up to look at the clock.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

}  // namespace bv::webview_shell
