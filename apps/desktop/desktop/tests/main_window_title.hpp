#pragma once
// Whether a window is the program's main window by its title: idle, or in
// any state of a live session. Its other windows' titles begin with the
// program's name too (the compact window, the reading window, the refusal
// and stopped-page windows), so a title that only begins so may be any of them.
#include <string_view>

#include "desktop/window_rules.hpp"

namespace bv::desktop::testing {

// Every look of a live session, each with its own title.
inline constexpr LiveLook kLiveLooks[] = {LiveLook::Idle, LiveLook::Recording, LiveLook::Paused, LiveLook::NoSound};

inline bool is_main_window_title(std::string_view title) {
  for (LiveLook look : kLiveLooks)
    if (title == tray_look(look).title) return true;
  return false;
}

}  // namespace bv::desktop::testing
