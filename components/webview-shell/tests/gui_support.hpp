#pragma once
// Shared by the tests and the benchmark that open real windows.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "webview-shell/memory_assets.hpp"

namespace bv::webview_shell::testing {

// Containers run the tests as root without a GPU: the web process sandbox
// and hardware compositing are off for these processes only.
inline void prepare_web_environment() {
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
}

// HTML pages by path, each running one script.
inline std::shared_ptr<MemoryAssets> script_pages(const std::map<std::string, std::string_view>& scripts) {
  std::map<std::string, MemoryAssets::File> files;
  for (const auto& [path, script] : scripts) files[path] = {script_page(script), "text/html"};
  return std::make_shared<MemoryAssets>(std::move(files));
}

}  // namespace bv::webview_shell::testing
