#pragma once
// The language the web views are told to use when the engine's own choice
// would be no language at all.
#include <optional>
#include <string>
#include <string_view>

namespace bv::webview_shell::detail {

// The engine takes the process's character-type locale with its codeset cut
// off as the pages' language, and only "C" and "POSIX" themselves as
// English; under "C.UTF-8" (a console login, a container, a minimal
// install) the pages' language became "C", whose number format has no group
// separators ("1234567 files"). Such a locale names no language, so the
// pages get the engine's own fallback instead; every other locale is left to
// the engine.
inline std::optional<std::string> page_language_for(std::string_view ctype_locale) {
  const std::string_view name = ctype_locale.substr(0, ctype_locale.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return "en-US";
  return std::nullopt;
}

}  // namespace bv::webview_shell::detail
