#pragma once
// The display the toolkit opened, and what the program's windows cannot do
// on it. Decided from GDK's display, never from the session's environment:
// a Wayland client started from a console login has XDG_SESSION_TYPE=tty,
// and a program started with GDK_BACKEND=x11 in a Wayland session is an X11
// client whatever the session says.
#include <optional>
#include <string>
#include <string_view>

namespace bv::webview_shell {

enum class DisplayKind { NotOpen, X11, Wayland, Other };

// Any thread. NotOpen while the toolkit has opened no display.
DisplayKind display_kind();
// The name of the X display the toolkit opened (":1"), or empty.
std::string x11_display_name();

inline constexpr std::string_view kWaylandKeepAboveText = "windows cannot be kept on top of others on Wayland";
inline constexpr std::string_view kWaylandMinimiseText = "the compositor does not tell whether a window was minimised on Wayland";
inline constexpr std::string_view kNoMinimiseText = "the window manager does not minimise windows";

// Why a window cannot be kept above the others here, or none. Any thread.
std::optional<std::string> keep_above_limit();
// Why a minimised window may not be seen again here, or none: GTK on Wayland
// cannot learn whether the compositor minimised a window at all, and an X11
// window manager that names no hidden state minimises nothing. Main thread.
std::optional<std::string> minimise_limit();

}  // namespace bv::webview_shell
