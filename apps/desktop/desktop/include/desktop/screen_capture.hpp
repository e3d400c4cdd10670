#pragma once
// Screen capture: the displays of the desktop and one display as a picture,
// through a capture service (X11 over xcb, or the desktop portal on
// Wayland), then scaled, joined under an earlier picture and encoded for the
// front end. The picture work (PNG and JPEG in and out, a Lanczos resize)
// lives here too; it has no other user.
//
// Every function may run on any thread; the services open their own
// connections per call, so two captures share nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/results.hpp"

namespace bv::desktop {

inline constexpr std::string_view kNoMonitorText = "no monitor available to capture";
// The longer side of a single capture sent as it is; larger ones are scaled to it.
inline constexpr std::uint32_t kCaptureMaxSide = 2048;
// A joined picture is at most this high and this large.
inline constexpr std::uint32_t kJoinedMaxHeight = 10000;
inline constexpr std::uint64_t kJoinedMaxPixels = 50'000'000;
inline constexpr int kCaptureJpegQuality = 90;

// Rows from the top, four bytes a pixel: red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// One display as a capture service sees it: its place on the desktop too.
struct CaptureMonitor {
  std::uint32_t id = 0;
  std::string name;  // the friendly name, else the plain one; may be empty
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // In the desktop's own order.
  virtual Result<std::vector<CaptureMonitor>> monitors() = 0;
  virtual Result<RgbaImage> capture(const CaptureMonitor& monitor) = 0;
};

// X11: RandR 1.5 monitors (id = the monitor's first output, else its name
// atom; name from the output's EDID, else the monitor's name), pictures by
// GetImage of the root window, through shared memory when the server offers
// it. An empty display name means $DISPLAY.
std::shared_ptr<ScreenCaptureService> make_x11_capture_service(std::string display_name = {});

// Why the desktop portal took no screenshot, as a stable code the pages
// read before the portal's own words, so that each reaches the user with
// its next step.
// Nothing serves the portal; a portal that takes no screenshots; the desktop
// refused; the user cancelled; no answer in time; any other failure; no bus.
inline constexpr std::string_view kPortalMissingCode = "screenshot_portal_missing: ";
inline constexpr std::string_view kPortalUnsupportedCode = "screenshot_portal_unsupported: ";
inline constexpr std::string_view kPortalDeniedCode = "screenshot_denied: ";
inline constexpr std::string_view kPortalCancelledCode = "screenshot_cancelled: ";
inline constexpr std::string_view kPortalTimeoutCode = "screenshot_portal_timeout: ";
inline constexpr std::string_view kPortalFailedCode = "screenshot_portal_failed: ";
inline constexpr std::string_view kNoSessionBusCode = "screenshot_no_session_bus: ";

// The package that gives the desktop in use its screenshot portal, by the
// names in XDG_CURRENT_DESKTOP: xdg-desktop-portal-gnome on GNOME,
// xdg-desktop-portal-kde on KDE Plasma, xdg-desktop-portal-wlr on a
// wlroots-based desktop (sway and its kin); all three, comma-separated,
// where the desktop cannot be told.
std::string screenshot_portal_packages(std::string_view current_desktop);

// The failure of a portal call from its D-Bus error name (empty when the
// error came from this side, a timeout among them) and message. Where no
// portal takes screenshots, the packages to install for `current_desktop`
// come first, in brackets: "screenshot_portal_missing: [<packages>] <message>".
std::string portal_call_failure(std::string_view dbus_error, std::string_view message, bool timed_out,
                                std::string_view current_desktop = {});
// The failure a portal's Response code stands for (1: cancelled, else failed).
std::string portal_response_failure(std::uint32_t code);

// The desktop portal's Screenshot call, non-interactive: the whole desktop
// as a PNG file, which the service reads.
class PortalScreenshots {
 public:
  virtual ~PortalScreenshots() = default;
  virtual Result<std::vector<std::uint8_t>> take_png() = 0;
};
// Over the session bus, with a 30 second limit on the portal's answer.
std::shared_ptr<PortalScreenshots> make_dbus_portal_screenshots();

// Where the portal service learns the monitors (on Wayland: GDK's, in
// device pixels).
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  virtual Result<std::vector<CaptureMonitor>> monitors() = 0;
};
std::shared_ptr<MonitorSource> make_gdk_monitor_source();

// Wayland: monitors from the source, each capture the portal's picture
// cropped to the monitor's rectangle.
std::shared_ptr<ScreenCaptureService> make_portal_capture_service(std::shared_ptr<PortalScreenshots> portal,
                                                                  std::shared_ptr<MonitorSource> monitors);

// The service of this session: the portal when the session is Wayland, else X11.
std::shared_ptr<ScreenCaptureService> session_capture_service();
// Replaces the service the commands use (null restores the session's).
void use_screen_capture_service(std::shared_ptr<ScreenCaptureService> service);
std::shared_ptr<ScreenCaptureService> screen_capture_service();

Result<std::vector<records::DisplayInfo>> enumerate_displays(ScreenCaptureService& service);
// Captures the chosen display (an unknown or absent id: the primary, else
// the first), scaled to kCaptureMaxSide as JPEG or unscaled as PNG, or joined
// under the earlier picture `join_onto` (standard base64 of a PNG or JPEG).
Result<records::ScreenshotResult> capture_display(ScreenCaptureService& service, std::optional<std::uint32_t> id,
                                                  const std::optional<std::string>& join_onto);

// The display friendly name of an EDID block (its 0xFC descriptor), or empty.
std::string edid_monitor_name(std::span<const std::uint8_t> edid);

// ---- pictures ------------------------------------------------------------------

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);
// Without alpha, at quality kCaptureJpegQuality.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image);
// The size a PNG or JPEG declares in its header; other formats are refused.
Result<PictureSize> picture_size(std::span<const std::uint8_t> bytes);
// Decodes a PNG or JPEG whose declared size is within the limits (by
// default the joined ones), checked before anything is decoded.
Result<RgbaImage> decode_picture(std::span<const std::uint8_t> bytes, std::uint32_t max_height = kJoinedMaxHeight,
                                 std::uint64_t max_pixels = kJoinedMaxPixels);
// Separable Lanczos resampling with three lobes; each side at least 1.
RgbaImage lanczos_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace bv::desktop
