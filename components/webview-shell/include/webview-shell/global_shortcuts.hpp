#pragma once
// Global shortcuts: key combinations that reach the program while another
// application has the focus. The accelerator syntax is "+"-joined and
// case-insensitive: modifiers Ctrl (Control), Shift, Alt, Super (Meta) and
// CommandOrControl (CmdOrCtrl) as Ctrl, then one key: a letter, a digit, F1
// to F24 or a named key (Space, Enter, Tab, Escape, ...).
//
// On X11 each combination is a passive grab of the root window, once for
// every state of the lock modifiers (NumLock, CapsLock), so a lock key that
// is on changes nothing; a grab another client holds is refused. Key events
// are read from the service's own X connection on the GLib main loop, with
// detectable auto-repeat, so a held key is one press and one release.
//
// Wayland has no global-shortcut interface on this platform: there the
// service refuses every registration and says why.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bv::webview_shell {

// Modifier bits of an accelerator.
enum ModifierBit : std::uint8_t { kModShift = 1, kModCtrl = 2, kModAlt = 4, kModSuper = 8 };

struct Accelerator {
  std::uint8_t modifiers = 0;  // ModifierBit values
  std::uint32_t key = 0;       // the key's X keysym (lower case for letters)
  // The combination's id: modifiers in the top byte, the keysym below.
  std::uint32_t id() const { return std::uint32_t{modifiers} << 24 | (key & 0xFFFFFFu); }
  bool operator==(const Accelerator&) const = default;
};

// Texts longer than this are refused before they are read.
inline constexpr std::size_t kMaxAcceleratorText = 128;

// Parses the accelerator syntax above; the error says what is wrong.
Result<Accelerator> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  // Called on the GLib main loop for each press and release of a registered combination.
  using Handler = std::function<void(const Accelerator&, ShortcutState)>;
  virtual ~GlobalShortcuts() = default;
  // Fails when another program holds the combination or the desktop refuses it.
  virtual Result<void> register_shortcut(const Accelerator& accelerator) = 0;
  virtual Result<void> unregister_shortcut(const Accelerator& accelerator) = 0;
  virtual Result<void> unregister_all() = 0;
  virtual bool is_registered(const Accelerator& accelerator) const = 0;
  // Why no combination can ever be registered here, or none where some can.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
};

inline constexpr std::string_view kWaylandShortcutsText = "global shortcuts are not available on Wayland";

inline constexpr std::string_view kOtherDisplayShortcutsText = "global shortcuts are not available on this display";

// The X11 service on its own connection to the display (empty: $DISPLAY),
// its events dispatched by the default GLib main context. Fails without a display.
Result<std::shared_ptr<GlobalShortcuts>> make_x11_global_shortcuts(GlobalShortcuts::Handler handler,
                                                                   std::string display_name = {});
// Refuses every registration with `reason`.
std::shared_ptr<GlobalShortcuts> make_unavailable_global_shortcuts(std::string reason);
// The service of the display the toolkit opened: X11 on its X display, or
// the refusing one on Wayland or another display; before the toolkit opened
// one, X11 on $DISPLAY, or the refusing one without a display.
std::shared_ptr<GlobalShortcuts> make_session_global_shortcuts(GlobalShortcuts::Handler handler);

}  // namespace bv::webview_shell
