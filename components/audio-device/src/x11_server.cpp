#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "client_conf.hpp"

namespace bv::audio_device {
namespace {

// A value longer than this is no one's server list: none is taken.
constexpr std::uint32_t kMaxValueBytes = 64 * 1024;
constexpr std::string_view kProperty = "PULSE_SERVER";

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

std::optional<std::string> read_root_property(const std::string& display) {
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen);
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> own(conn, &xcb_disconnect);
  if (conn == nullptr || xcb_connection_has_error(conn) != 0) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) return std::nullopt;
  const xcb_window_t root = it.data->root;
  const Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 1, kProperty.size(), kProperty.data()), nullptr), &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  const Reply<xcb_get_property_reply_t> value(
      xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_STRING, 0, kMaxValueBytes / 4),
                             nullptr),
      &std::free);
  if (!value || value->type != XCB_ATOM_STRING || value->format != 8 || value->bytes_after != 0) return std::nullopt;
  const int length = xcb_get_property_value_length(value.get());
  if (length <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(value.get())), static_cast<std::size_t>(length));
}

// What one look at a display found, shared by the thread that looks and
// every caller that waits for it.
struct Read {
  std::string display;
  std::chrono::steady_clock::time_point started;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> value;
};

// The look still out, if any: a display that never answers holds that one
// thread, and the choices of server made meanwhile wait for it until its
// bound from its start, rather than each leaving a thread of its own behind
// and waiting a bound of its own.
std::mutex g_looking_mutex;
std::shared_ptr<Read> g_looking;  // under g_looking_mutex

bool finished(Read& read) {
  std::lock_guard lock(read.mutex);
  return read.done;
}

}  // namespace

std::optional<std::string> x11_pulse_server(std::chrono::milliseconds bound) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  std::shared_ptr<Read> read;
  {
    std::lock_guard lock(g_looking_mutex);
    if (g_looking && !finished(*g_looking)) {
      if (g_looking->display != display) return std::nullopt;
      read = g_looking;
    } else {
      read = std::make_shared<Read>();
      read->display = display;
      read->started = std::chrono::steady_clock::now();
      // The thread owns all it reads with: one left waiting on a display
      // that never answers touches nothing of the caller's.
      try {
        std::thread([read] {
          auto value = read_root_property(read->display);
          {
            std::lock_guard done_lock(read->mutex);
            read->value = std::move(value);
            read->done = true;
          }
          read->done_cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        return std::nullopt;
      }
      g_looking = read;
    }
  }
  std::unique_lock lock(read->mutex);
  if (!read->done_cv.wait_until(lock, read->started + bound, [&] { return read->done; })) return std::nullopt;
  return read->value;
}

}  // namespace bv::audio_device
