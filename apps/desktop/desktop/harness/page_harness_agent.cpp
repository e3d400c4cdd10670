// The page harness's agent: a module that test programs preload into the
// program under test (LD_PRELOAD) to run scripts in its main window. It is
// never linked into a program and does nothing unless BV_PAGE_HARNESS_SOCKET
// names the Unix socket on which the test listens.
//
// Over that socket, one JSON object a line each way:
//   in:  {"id": 1, "script": "<body of an async function>"}, with "page": "/live/compact"
//        to run it in the window whose page has that path instead; or
//        {"id": 1, "close": true} to close the main window as its close
//        button does (the window manager's delete request), answered true
//        {"id": 1, "snapshot": true}, with "page" as above, to have the window's
//        view drawn as it shows, answered {"view": [w, h], "image": [w, h],
//        "ink": [left, top, right, bottom] or null}: the view's size as the
//        toolkit gave it, the drawing's, and the box of what differs from its
//        most common colour (the page's background);
//        {"id": 1, "windows": true}, answered with the program's windows that
//        show its pages: [{"page": "/live/compact", "visible": true}, ...]
//   out: {"id": 1, "value": <what the function's promise resolved to, as JSON>}
//        or {"id": 1, "error": "<why it failed>"}
// The script runs in the page of the main window (the web view whose page is
// neither the compact window nor the scanned-page reader), on the GTK loop.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

using nlohmann::json;

int g_socket = -1;
std::mutex g_write;

void reply(const json& message) {
  std::string line = message.dump() + "\n";
  std::lock_guard lock(g_write);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::send(g_socket, p, left, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool is_main_page(const char* uri) {
  if (!uri || !g_str_has_prefix(uri, "app://localhost")) return false;
  const char* path = uri + std::strlen("app://localhost");
  return !g_str_has_prefix(path, "/live/compact") && !g_str_has_prefix(path, "/ocr-reader.html");
}

bool is_page(const char* uri, const std::string& page) {
  if (page.empty()) return is_main_page(uri);
  return uri && g_str_has_prefix(uri, ("app://localhost" + page).c_str());
}

// The view of the main window's page, or of the one named.
WebKitWebView* view_of(const std::string& page) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && WEBKIT_IS_WEB_VIEW(child) && is_page(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child)), page))
      found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

struct Call {
  json id;
  std::string script;
  std::string page;  // empty: the main window's
  bool close = false;
  bool snapshot = false;
  bool windows = false;
};

// The box of the pixels that differ from the drawing's most common colour.
json ink_box(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data || width <= 0 || height <= 0) return nullptr;
  const auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4); };
  std::unordered_map<std::uint32_t, long> counts;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ++counts[pixel(x, y)];
  std::uint32_t background = 0;
  long most = -1;
  for (const auto& [colour, count] : counts)
    if (count > most) most = count, background = colour;
  int left = width, top = height, right = -1, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = pixel(x, y);
      int distance = 0;
      for (int shift = 0; shift < 32; shift += 8)
        distance += std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((background >> shift) & 0xff));
      if (distance <= 24) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  if (right < 0) return nullptr;
  return json::array({left, top, right + 1, bottom + 1});
}

void snapped(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    reply({{"id", call->id}, {"error", error ? error->message : "the view could not be drawn"}});
    if (error) g_error_free(error);
  } else {
    GtkWidget* view = GTK_WIDGET(source);
    reply({{"id", call->id},
           {"value", {{"view", {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)}},
                      {"image", {cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)}},
                      {"ink", ink_box(surface)}}}});
    cairo_surface_destroy(surface);
  }
  delete call;
}

// Each toplevel that shows a page of the program: its path and whether it shows.
json program_windows() {
  json out = json::array();
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (!uri || !g_str_has_prefix(uri, "app://localhost")) continue;
    std::string path = uri + std::strlen("app://localhost");
    path = path.substr(0, path.find_first_of("?#"));
    out.push_back({{"page", path}, {"visible", gtk_widget_get_visible(GTK_WIDGET(w->data)) == TRUE}});
  }
  g_list_free(windows);
  return out;
}

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    reply({{"id", call->id}, {"error", error ? error->message : "the script failed"}});
    if (error) g_error_free(error);
  } else {
    json out = nullptr;
    if (!jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      out = text ? json::parse(text, nullptr, false) : json(nullptr);
      if (out.is_discarded()) out = nullptr;
      g_free(text);
    }
    reply({{"id", call->id}, {"value", out}});
    g_object_unref(value);
  }
  delete call;
}

gboolean run_on_loop(gpointer data) {
  auto* call = static_cast<Call*>(data);
  if (call->windows) {
    reply({{"id", call->id}, {"value", program_windows()}});
    delete call;
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = view_of(call->page);
  if (view && call->close) {
    gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    reply({{"id", call->id}, {"value", true}});
    delete call;
    return G_SOURCE_REMOVE;
  }
  if (!view) {
    const std::string why =
        call->page.empty() ? "no main window with a page of the program" : "no window shows " + call->page;
    reply({{"id", call->id}, {"error", why}});
    delete call;
    return G_SOURCE_REMOVE;
  }
  if (call->snapshot) {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapped,
                                 call);
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_call_async_javascript_function(view, call->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 finished, call);
  return G_SOURCE_REMOVE;
}

void serve(std::string path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The test listens before it starts the program; a few tries cover a slow start.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      g_socket = fd;
      break;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (g_socket < 0) return;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(g_socket, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      json request = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (request.is_object() && request.value("close", false) == true) {
        g_main_context_invoke(nullptr, run_on_loop, new Call{request.value("id", json(nullptr)), "", "", true});
        continue;
      }
      const std::string page = request.is_object() && request.contains("page") && request["page"].is_string()
                                   ? request["page"].get<std::string>()
                                   : "";
      if (request.is_object() && (request.value("snapshot", false) == true || request.value("windows", false) == true)) {
        auto* call = new Call{request.value("id", json(nullptr)), "", page};
        call->snapshot = request.value("snapshot", false) == true;
        call->windows = !call->snapshot;
        g_main_context_invoke(nullptr, run_on_loop, call);
        continue;
      }
      if (!request.is_object() || !request.contains("script") || !request["script"].is_string()) {
        reply({{"id", request.is_object() && request.contains("id") ? request["id"] : json(nullptr)},
               {"error", "a request needs a script"}});
        continue;
      }
      g_main_context_invoke(nullptr, run_on_loop,
                            new Call{request.value("id", json(nullptr)), request["script"], page, false});
    }
  }
}

__attribute__((constructor)) void start_agent() {
  const char* path = std::getenv("BV_PAGE_HARNESS_SOCKET");
  if (!path || !*path) return;
  // Children of the program (the extraction worker, web processes) do not serve.
  ::unsetenv("LD_PRELOAD");
  std::thread(serve, std::string(path)).detach();
}

}  // namespace
