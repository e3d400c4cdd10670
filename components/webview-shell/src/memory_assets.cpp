#include "webview-shell/memory_assets.hpp"

namespace bv::webview_shell {

std::optional<Asset> MemoryAssets::fetch(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  Asset a;
  a.bytes.assign(it->second.bytes.begin(), it->second.bytes.end());
  a.mime_type = it->second.mime_type;
  return a;
}

std::string script_page(std::string_view script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + std::string(script) +
         "</script></body></html>";
}

}  // namespace bv::webview_shell
