#pragma once
// libpulse's client configuration (client.conf), read for the one key a
// connect needs: the server its clients take where PULSE_SERVER names none.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace bv::audio_device {

inline constexpr const char* kSystemClientConf = "/etc/pulse/client.conf";

// client.conf's default-server as libpulse's clients read it, or none. The
// file: the one PULSE_CLIENTCONFIG names, and no other even where it cannot
// be read; else the user's (PULSE_CONFIG_PATH's client.conf, or
// ~/.pulse/client.conf and then ~/.config/pulse/client.conf, whatever
// XDG_CONFIG_HOME says); else `system_file`. Then each file of that file's
// ".d" folder whose name ends in ".conf", in name order. The last
// assignment wins; an empty value names none. A file's reading stops, as
// libpulse's does, at a line it refuses (no '=', an unknown key, a value
// that is no boolean or size where one is due, a bad section). Only regular
// files are read, each up to 64 KiB; ".include" goes 8 deep and 64 files
// are read at most.
std::optional<std::string> client_conf_default_server(const std::filesystem::path& system_file = kSystemClientConf);

// The PULSE_SERVER property of the root window of the X display DISPLAY
// names, which libpulse's clients take over client.conf's server; none
// where DISPLAY is unset, the property is not a string of at most 64 KiB,
// or the display has not answered within `bound` of the look (asked on a
// thread of its own, left to end by itself; while one is out, no other is
// started and callers wait for that one).
std::optional<std::string> x11_pulse_server(std::chrono::milliseconds bound = std::chrono::milliseconds(500));

}  // namespace bv::audio_device
