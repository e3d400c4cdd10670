// Screen capture: choosing the display, scaling, joining and encoding, and
// the two capture services (X11 over xcb, the desktop portal on Wayland).
#include "desktop/screen_capture.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/base64.hpp"
#include "webview-shell/display.hpp"

namespace bv::desktop {

namespace {

// A failure's text after its code. Built by appending: g++ 12 takes the
// temporary of `std::string(code) + text` for a short string and warns of a
// write past its inline buffer that never happens.
std::string coded(std::string_view code, std::string_view why) {
  std::string out;
  out.reserve(code.size() + why.size());
  out.append(code).append(why);
  return out;
}

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::uint32_t round_side(double value) {
  double r = std::round(value);  // half away from zero
  if (r < 1) return 1;
  if (r > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

const CaptureMonitor& choose_monitor(const std::vector<CaptureMonitor>& list, std::optional<std::uint32_t> id) {
  if (id)
    for (const auto& m : list)
      if (m.id == *id) return m;
  for (const auto& m : list)
    if (m.primary) return m;
  return list.front();
}

// Copies `src` into `dst` with its top-left corner at row `top`.
void paste_rows(RgbaImage& dst, const RgbaImage& src, std::uint32_t top) {
  std::size_t row = std::size_t{std::min(src.width, dst.width)} * 4;
  for (std::uint32_t y = 0; y < src.height && top + y < dst.height; ++y)
    std::memcpy(dst.pixels.data() + (std::size_t{top} + y) * dst.width * 4,
                src.pixels.data() + std::size_t{y} * src.width * 4, row);
}

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<Encoded> encode_single(const RgbaImage& shot) {
  std::uint32_t longer = std::max(shot.width, shot.height);
  if (longer <= kCaptureMaxSide) {
    auto png = encode_png(shot);
    if (!png) return fail(png.error());
    return Encoded{std::move(*png), "image/png", shot.width, shot.height};
  }
  double s = static_cast<double>(kCaptureMaxSide) / longer;
  RgbaImage scaled = lanczos_resize(shot, round_side(shot.width * s), round_side(shot.height * s));
  auto jpeg = encode_jpeg(scaled);
  if (!jpeg) return fail(jpeg.error());
  return Encoded{std::move(*jpeg), "image/jpeg", scaled.width, scaled.height};
}

Result<Encoded> encode_joined(const RgbaImage& shot, std::string_view join_onto) {
  auto raw = base64_decode(join_onto);
  if (!raw) return fail(raw.error());
  // The size comes from the header alone: a picture over the limits is
  // refused before a byte of it is decoded.
  auto earlier_size = picture_size(*raw);
  if (!earlier_size) return fail(earlier_size.error());
  std::uint32_t width = earlier_size->width;
  std::uint32_t capture_width = std::max<std::uint32_t>(shot.width, 1);
  std::uint32_t h2 = round_side(static_cast<double>(shot.height) * width / capture_width);
  std::uint64_t sum = std::uint64_t{earlier_size->height} + h2;
  auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  if (total > kJoinedMaxHeight || std::uint64_t{width} * total > kJoinedMaxPixels)
    return fail("joined image too large: " + std::to_string(width) + "x" + std::to_string(total));
  auto earlier = decode_picture(*raw);
  if (!earlier) return fail(earlier.error());
  RgbaImage canvas{width, total, std::vector<std::uint8_t>(std::size_t{width} * total * 4, 0)};
  paste_rows(canvas, *earlier, 0);
  if (shot.width != width) {
    paste_rows(canvas, lanczos_resize(shot, width, h2), earlier->height);
  } else {
    paste_rows(canvas, shot, earlier->height);
  }
  auto jpeg = encode_jpeg(canvas);
  if (!jpeg) return fail(jpeg.error());
  return Encoded{std::move(*jpeg), "image/jpeg", canvas.width, canvas.height};
}

// ---- X11 -----------------------------------------------------------------------

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
XcbReply<T> own(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

class XcbConnection {
 public:
  static Result<std::unique_ptr<XcbConnection>> open(const std::string& name) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return fail("the X display could not be opened for screen capture");
    }
    auto conn = std::unique_ptr<XcbConnection>(new XcbConnection(c));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X display has no such screen");
    conn->screen_ = it.data;
    return conn;
  }
  ~XcbConnection() { xcb_disconnect(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }

 private:
  explicit XcbConnection(xcb_connection_t* c) : c_(c) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  auto reply = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

std::string output_edid_name(xcb_connection_t* c, xcb_randr_output_t output) {
  auto atom = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 4, "EDID"), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return {};
  auto prop = own(xcb_randr_get_output_property_reply(
      c, xcb_randr_get_output_property(c, output, atom->atom, XCB_ATOM_ANY, 0, 64, 0, 0), nullptr));
  if (!prop || prop->format != 8) return {};
  auto* data = xcb_randr_get_output_property_data(prop.get());
  int length = xcb_randr_get_output_property_data_length(prop.get());
  return edid_monitor_name(std::span<const std::uint8_t>(data, static_cast<std::size_t>(std::max(length, 0))));
}

// How the root window's pixels are laid out: 32 bits a pixel with 8-bit masks.
struct PixelLayout {
  int red_shift = 16, green_shift = 8, blue_shift = 0;
  bool msb_first = false;
};

int mask_shift(std::uint32_t mask) {
  for (int s = 0; s < 32; s += 8)
    if (mask == (0xFFu << s)) return s;
  return -1;
}

Result<PixelLayout> root_layout(xcb_connection_t* c, xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) visual = v.data;
  if (bpp != 32 || !visual) return fail("the X display's pixel format cannot be captured");
  PixelLayout layout{mask_shift(visual->red_mask), mask_shift(visual->green_mask), mask_shift(visual->blue_mask),
                     setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST};
  if (layout.red_shift < 0 || layout.green_shift < 0 || layout.blue_shift < 0)
    return fail("the X display's pixel format cannot be captured");
  return layout;
}

RgbaImage to_rgba(const std::uint8_t* data, std::uint32_t width, std::uint32_t height, const PixelLayout& layout) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::size_t n = std::size_t{width} * height;
  std::uint8_t* dst = out.pixels.data();
  if (!layout.msb_first && layout.red_shift == 16 && layout.green_shift == 8 && layout.blue_shift == 0) {
    // The usual layout, bytes B, G, R, X: a plain shuffle the compiler vectorises.
    for (std::size_t i = 0; i < n; ++i) {
      dst[i * 4 + 0] = data[i * 4 + 2];
      dst[i * 4 + 1] = data[i * 4 + 1];
      dst[i * 4 + 2] = data[i * 4 + 0];
      dst[i * 4 + 3] = 255;
    }
    return out;
  }
  for (std::size_t i = 0; i < n; ++i, data += 4, dst += 4) {
    std::uint32_t p = layout.msb_first ? (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                          std::uint32_t{data[2]} << 8 | data[3])
                                       : (std::uint32_t{data[3]} << 24 | std::uint32_t{data[2]} << 16 |
                                          std::uint32_t{data[1]} << 8 | data[0]);
    dst[0] = static_cast<std::uint8_t>(p >> layout.red_shift);
    dst[1] = static_cast<std::uint8_t>(p >> layout.green_shift);
    dst[2] = static_cast<std::uint8_t>(p >> layout.blue_shift);
    dst[3] = 255;
  }
  return out;
}

// A shared memory segment attached on both sides, kept between captures:
// making and touching a fresh one of 33 MB costs more than the copy itself.
class SharedSegment {
 public:
  ~SharedSegment() { release(); }
  // Room for `size` bytes; false when the server cannot share memory with
  // us (another machine, no MIT-SHM).
  bool ensure(xcb_connection_t* c, std::size_t size) {
    if (mem_ && size_ >= size) return true;
    release();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return false;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* mem = shmat(id, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c);
    auto error = own(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal at once: the segment goes when both sides detach.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      shmdt(mem);
      return false;
    }
    c_ = c;
    mem_ = mem;
    seg_ = seg;
    size_ = size;
    return true;
  }
  void release() {
    if (!mem_) return;
    if (c_ && !xcb_connection_has_error(c_)) {
      xcb_shm_detach(c_, seg_);
      xcb_flush(c_);
    }
    shmdt(mem_);
    mem_ = nullptr;
    size_ = 0;
  }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(mem_); }
  xcb_shm_seg_t id() const { return seg_; }

 private:
  xcb_connection_t* c_ = nullptr;
  void* mem_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::size_t size_ = 0;
};

struct Rect {
  std::int16_t x, y;
  std::uint16_t w, h;
};

// The part of the monitor that lies on the screen, which is all that can be read.
Result<Rect> on_screen(const CaptureMonitor& m, const xcb_screen_t* screen) {
  std::int64_t x0 = std::max<std::int64_t>(m.x, 0), y0 = std::max<std::int64_t>(m.y, 0);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t{m.x} + m.width, screen->width_in_pixels);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t{m.y} + m.height, screen->height_in_pixels);
  if (x1 <= x0 || y1 <= y0) return fail("the monitor lies outside the X screen");
  return Rect{static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(x1 - x0),
              static_cast<std::uint16_t>(y1 - y0)};
}

Result<RgbaImage> grab(XcbConnection& conn, SharedSegment* segment, const CaptureMonitor& monitor) {
  xcb_connection_t* c = conn.get();
  xcb_screen_t* screen = conn.screen();
  auto layout = root_layout(c, screen);
  if (!layout) return fail(layout.error());
  auto r = on_screen(monitor, screen);
  if (!r) return fail(r.error());
  std::size_t bytes = std::size_t{r->w} * r->h * 4;
  if (segment && segment->ensure(c, bytes)) {
    auto reply = own(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, screen->root, r->x, r->y, r->w, r->h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id(), 0),
        nullptr));
    if (reply) return to_rgba(segment->data(), r->w, r->h, *layout);
    segment->release();
  }
  xcb_generic_error_t* error = nullptr;
  auto reply =
      own(xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, r->x, r->y, r->w, r->h, ~0u),
                              &error));
  if (!reply) {
    std::free(error);
    return fail("the X display did not give the monitor's picture");
  }
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
    return fail("the X display gave a short picture");
  return to_rgba(xcb_get_image_data(reply.get()), r->w, r->h, *layout);
}

class X11CaptureService final : public ScreenCaptureService {
 public:
  explicit X11CaptureService(std::string display) : display_(std::move(display)) {}
  ~X11CaptureService() override {
    segment_.release();  // before its connection goes
  }

  Result<std::vector<CaptureMonitor>> monitors() override {
    auto conn = XcbConnection::open(display_);
    if (!conn) return fail(conn.error());
    xcb_connection_t* c = (*conn)->get();
    auto version = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
      return fail("the X display does not list its monitors (RandR 1.5 is missing)");
    auto reply = own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, (*conn)->screen()->root, 1), nullptr));
    if (!reply) return fail("the X display did not list its monitors");
    std::vector<CaptureMonitor> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      CaptureMonitor m;
      int outputs = xcb_randr_monitor_info_outputs_length(info);
      const xcb_randr_output_t* output = xcb_randr_monitor_info_outputs(info);
      m.id = outputs > 0 ? output[0] : info->name;
      if (outputs > 0) m.name = output_edid_name(c, output[0]);
      if (m.name.empty()) m.name = atom_name(c, info->name);
      m.x = info->x;
      m.y = info->y;
      m.width = info->width;
      m.height = info->height;
      m.primary = info->primary != 0;
      out.push_back(std::move(m));
    }
    return out;
  }

  // One capture at a time uses the kept connection and segment; one that
  // finds them busy works on a connection of its own.
  Result<RgbaImage> capture(const CaptureMonitor& monitor) override {
    std::unique_lock lock(kept_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      auto conn = XcbConnection::open(display_);
      if (!conn) return fail(conn.error());
      SharedSegment segment;
      auto shot = grab(**conn, &segment, monitor);
      segment.release();
      return shot;
    }
    if (kept_ && xcb_connection_has_error(kept_->get())) {
      segment_.release();
      kept_.reset();
    }
    if (!kept_) {
      auto conn = XcbConnection::open(display_);
      if (!conn) return fail(conn.error());
      kept_ = std::move(*conn);
    }
    return grab(*kept_, &segment_, monitor);
  }

 private:
  std::string display_;
  std::mutex kept_mutex_;
  std::unique_ptr<XcbConnection> kept_;
  SharedSegment segment_;
};

// ---- the desktop portal ----------------------------------------------------------

// A desktop picture of the portal: at most the largest X screen's side, and
// room for three 8K monitors.
constexpr std::uint32_t kDesktopMaxSide = 32767;
constexpr std::uint64_t kDesktopMaxPixels = 110'000'000;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

class DbusPortalScreenshots final : public PortalScreenshots {
 public:
  Result<std::vector<std::uint8_t>> take_png() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fail(std::string(kNoSessionBusCode) + take_error(error, "the session bus could not be reached"));
    // The answer arrives as a signal on a context of this thread's own.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Wait {
      bool done = false;
      guint32 code = 2;
      std::string uri;
    } wait;
    std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    static std::atomic<unsigned> counter{0};
    std::string token = "bv_capture_" + std::to_string(counter.fetch_add(1));
    std::string request(kPortalPath);
    request.append("/request/").append(sender).append("/").append(token);
    guint sub = g_dbus_connection_signal_subscribe(
        bus, kPortalName, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &w->code, &results);
          const gchar* uri = nullptr;
          if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) w->uri = uri;
          if (results) g_variant_unref(results);
          w->done = true;
        },
        &wait, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot",
                                                  "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    Result<std::vector<std::uint8_t>> out =
        fail(coded(kPortalTimeoutCode, "the desktop portal did not answer the screenshot request"));
    if (!reply) {
      out = fail(call_failure(error));
    } else {
      g_variant_unref(reply);
      auto until = Clock::now() + std::chrono::seconds(30);
      while (!wait.done && Clock::now() < until)
        if (!g_main_context_iteration(context, FALSE)) g_usleep(5000);
      if (wait.done) out = read_answer(wait.code, wait.uri);
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    return out;
  }

 private:
  static std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
  }

  static std::string call_failure(GError* error) {
    if (!error) return portal_call_failure("", "the desktop portal refused the screenshot request", false);
    gchar* name = g_dbus_error_get_remote_error(error);
    const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_dbus_error_strip_remote_error(error);
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string out = portal_call_failure(name ? name : "", error->message ? error->message : "", timed_out,
                                          desktop ? desktop : "");
    g_free(name);
    g_error_free(error);
    return out;
  }

  static Result<std::vector<std::uint8_t>> read_answer(guint32 code, const std::string& uri) {
    if (code != 0) return fail(portal_response_failure(code));
    if (uri.empty()) return fail(coded(kPortalFailedCode, "the desktop portal answered no picture"));
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path)
      return fail(coded(kPortalFailedCode, "the desktop portal answered a picture that is not a local file"));
    std::string file = path;
    g_free(path);
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The portal saves each picture among the user's own; this one was only
    // taken for the call, so it does not stay behind.
    std::remove(file.c_str());
    if (bytes.empty()) return fail(coded(kPortalFailedCode, "the desktop portal's picture could not be read"));
    return bytes;
  }
};

class GdkMonitorSource final : public MonitorSource {
 public:
  Result<std::vector<CaptureMonitor>> monitors() override {
    // GDK belongs to the event loop's thread; from any other the list is read there.
    if (g_main_context_is_owner(g_main_context_default())) return read();
    std::promise<Result<std::vector<CaptureMonitor>>> promise;
    auto answer = promise.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          static_cast<std::promise<Result<std::vector<CaptureMonitor>>>*>(data)->set_value(read());
          return G_SOURCE_REMOVE;
        },
        &promise);
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return fail("the desktop did not list its monitors");
    return answer.get();
  }

 private:
  static Result<std::vector<CaptureMonitor>> read() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no desktop display to list monitors of");
    std::vector<CaptureMonitor> out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(monitor, &r);
      int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      const char* model = gdk_monitor_get_model(monitor);
      const char* maker = gdk_monitor_get_manufacturer(monitor);
      out.push_back({static_cast<std::uint32_t>(i + 1), model ? model : (maker ? maker : ""), r.x * scale,
                     r.y * scale, static_cast<std::uint32_t>(std::max(0, r.width * scale)),
                     static_cast<std::uint32_t>(std::max(0, r.height * scale)), gdk_monitor_is_primary(monitor) != 0});
    }
    return out;
  }
};

class PortalCaptureService final : public ScreenCaptureService {
 public:
  PortalCaptureService(std::shared_ptr<PortalScreenshots> portal, std::shared_ptr<MonitorSource> monitors)
      : portal_(std::move(portal)), monitors_(std::move(monitors)) {}

  Result<std::vector<CaptureMonitor>> monitors() override { return monitors_->monitors(); }

  Result<RgbaImage> capture(const CaptureMonitor& monitor) override {
    auto all = monitors_->monitors();
    if (!all) return fail(all.error());
    auto png = portal_->take_png();
    if (!png) return fail(png.error());
    // The picture spans the whole desktop, which may pass the joined limits.
    auto whole = decode_picture(*png, kDesktopMaxSide, kDesktopMaxPixels);
    if (!whole) return fail(whole.error());
    // Its origin is the monitors' top-left corner.
    std::int64_t left = monitor.x, top = monitor.y;
    for (const auto& m : *all) {
      left = std::min<std::int64_t>(left, m.x);
      top = std::min<std::int64_t>(top, m.y);
    }
    std::int64_t x0 = std::max<std::int64_t>(monitor.x - left, 0), y0 = std::max<std::int64_t>(monitor.y - top, 0);
    std::int64_t x1 = std::min<std::int64_t>(monitor.x - left + monitor.width, whole->width);
    std::int64_t y1 = std::min<std::int64_t>(monitor.y - top + monitor.height, whole->height);
    if (x1 <= x0 || y1 <= y0) return fail("the monitor lies outside the desktop portal's picture");
    RgbaImage out{static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0), {}};
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y)
      std::memcpy(out.pixels.data() + std::size_t{y} * out.width * 4,
                  whole->pixels.data() + ((std::size_t(y0) + y) * whole->width + std::size_t(x0)) * 4,
                  std::size_t{out.width} * 4);
    return out;
  }

 private:
  std::shared_ptr<PortalScreenshots> portal_;
  std::shared_ptr<MonitorSource> monitors_;
};

std::mutex g_service_mutex;
std::shared_ptr<ScreenCaptureService> g_service;

}  // namespace

std::string edid_monitor_name(std::span<const std::uint8_t> edid) {
  if (edid.size() < 128) return {};
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const std::uint8_t* d = edid.data() + at;
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i)
      if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

std::string screenshot_portal_packages(std::string_view current_desktop) {
  constexpr std::string_view kGnome = "xdg-desktop-portal-gnome", kKde = "xdg-desktop-portal-kde",
                             kWlr = "xdg-desktop-portal-wlr";
  // Names compared without letter case; the first one known decides.
  const auto is = [](std::string_view name, std::string_view known) {
    return name.size() == known.size() && std::equal(name.begin(), name.end(), known.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  while (!current_desktop.empty()) {
    const auto colon = current_desktop.find(':');
    const std::string_view name = current_desktop.substr(0, colon);
    current_desktop.remove_prefix(colon == std::string_view::npos ? current_desktop.size() : colon + 1);
    if (is(name, "gnome") || is(name, "gnome-classic") || is(name, "gnome-flashback")) return std::string(kGnome);
    if (is(name, "kde")) return std::string(kKde);
    for (std::string_view wlroots : {"sway", "wlroots", "river", "wayfire", "labwc", "hyprland"})
      if (is(name, wlroots)) return std::string(kWlr);
  }
  // Where the desktop cannot be told, all three, written out whole: g++ 12
  // takes a string built up from the names for an overrun.
  return "xdg-desktop-portal-gnome, xdg-desktop-portal-kde, xdg-desktop-portal-wlr";
}

std::string portal_call_failure(std::string_view dbus_error, std::string_view message, bool timed_out,
                                std::string_view current_desktop) {
  std::string why(message);
  const auto with_packages = [&] { return "[" + screenshot_portal_packages(current_desktop) + "] " + why; };
  if (timed_out || dbus_error == "org.freedesktop.DBus.Error.NoReply" ||
      dbus_error == "org.freedesktop.DBus.Error.Timeout")
    return coded(kPortalTimeoutCode, why);
  // Nothing owns the portal's name and nothing could be started for it.
  if (dbus_error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      dbus_error == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      dbus_error.starts_with("org.freedesktop.DBus.Error.Spawn."))
    return coded(kPortalMissingCode, with_packages());
  // A portal runs, but none of its back ends takes screenshots (Debian 12's
  // with only the wlroots back end exports no Screenshot interface).
  if (dbus_error == "org.freedesktop.DBus.Error.UnknownMethod" ||
      dbus_error == "org.freedesktop.DBus.Error.UnknownInterface" ||
      dbus_error == "org.freedesktop.DBus.Error.UnknownObject")
    return coded(kPortalUnsupportedCode, with_packages());
  if (dbus_error == "org.freedesktop.portal.Error.NotAllowed" || dbus_error == "org.freedesktop.DBus.Error.AccessDenied")
    return coded(kPortalDeniedCode, why);
  return coded(kPortalFailedCode, why);
}

std::string portal_response_failure(std::uint32_t code) {
  if (code == 1) return coded(kPortalCancelledCode, "the screenshot was cancelled");
  return coded(kPortalFailedCode, "the desktop portal could not take the screenshot");
}

std::shared_ptr<ScreenCaptureService> make_x11_capture_service(std::string display_name) {
  return std::make_shared<X11CaptureService>(std::move(display_name));
}
std::shared_ptr<PortalScreenshots> make_dbus_portal_screenshots() { return std::make_shared<DbusPortalScreenshots>(); }
std::shared_ptr<MonitorSource> make_gdk_monitor_source() { return std::make_shared<GdkMonitorSource>(); }
std::shared_ptr<ScreenCaptureService> make_portal_capture_service(std::shared_ptr<PortalScreenshots> portal,
                                                                  std::shared_ptr<MonitorSource> monitors) {
  return std::make_shared<PortalCaptureService>(std::move(portal), std::move(monitors));
}

std::shared_ptr<ScreenCaptureService> session_capture_service() {
  // The display the windows are on decides, not what the session calls itself.
  if (webview_shell::display_kind() == webview_shell::DisplayKind::Wayland)
    return make_portal_capture_service(make_dbus_portal_screenshots(), make_gdk_monitor_source());
  return make_x11_capture_service(webview_shell::x11_display_name());
}

void use_screen_capture_service(std::shared_ptr<ScreenCaptureService> service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

std::shared_ptr<ScreenCaptureService> screen_capture_service() {
  std::lock_guard lock(g_service_mutex);
  if (!g_service) g_service = session_capture_service();
  return g_service;
}

Result<std::vector<records::DisplayInfo>> enumerate_displays(ScreenCaptureService& service) {
  auto list = service.monitors();
  if (!list) return fail(list.error());
  std::vector<records::DisplayInfo> out;
  out.reserve(list->size());
  for (const auto& m : *list) out.push_back({m.id, m.name, m.width, m.height, m.primary});
  return out;
}

Result<records::ScreenshotResult> capture_display(ScreenCaptureService& service, std::optional<std::uint32_t> id,
                                                  const std::optional<std::string>& join_onto) {
  auto start = Clock::now();
  auto list = service.monitors();
  if (!list) return fail(list.error());
  if (list->empty()) return fail(std::string(kNoMonitorText));
  auto shot = service.capture(choose_monitor(*list, id));
  if (!shot) return fail(shot.error());
  records::ScreenshotResult result;
  result.capture_ms = whole_ms(start);
  auto encode_start = Clock::now();
  auto encoded = join_onto ? encode_joined(*shot, *join_onto) : encode_single(*shot);
  if (!encoded) return fail(encoded.error());
  result.image = base64_encode(encoded->bytes);
  result.mime = std::move(encoded->mime);
  result.width = encoded->width;
  result.height = encoded->height;
  result.bytes = encoded->bytes.size();
  result.encode_ms = whole_ms(encode_start);
  return result;
}

}  // namespace bv::desktop
