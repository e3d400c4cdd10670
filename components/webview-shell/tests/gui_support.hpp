#pragma once
// Shared pieces of the tests and benchmark that open real windows: the web
// view's environment for a container, an in-memory page provider and the
// permission set-up of three windows.
#include <cstdlib>
#include <map>
#include <string>

#include "webview-shell/shell.hpp"

namespace bv::webview_shell::testing {

// Containers run the tests as root without a GPU: the web process sandbox
// and hardware compositing are off for these processes only.
inline void prepare_web_environment() {
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
}

class MapAssets : public AssetProvider {
 public:
  explicit MapAssets(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  std::optional<Asset> fetch(std::string_view path) const override {
    auto it = pages_.find(std::string(path));
    if (it == pages_.end()) return std::nullopt;
    Asset a;
    a.bytes.assign(it->second.begin(), it->second.end());
    a.mime_type = "text/html";
    return a;
  }

 private:
  std::map<std::string, std::string> pages_;
};

inline std::string page(std::string_view script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + std::string(script) +
         "</script></body></html>";
}

}  // namespace bv::webview_shell::testing
