#pragma once
// Pages held in memory, by path: the asset provider for tools and tests, and
// for the program until its embedded front-end table is handed in.
#include <map>
#include <string>

#include "webview-shell/shell.hpp"

namespace bv::webview_shell {

class MemoryAssets : public AssetProvider {
 public:
  struct File {
    std::string bytes;
    std::string mime_type;
  };
  explicit MemoryAssets(std::map<std::string, File> files) : files_(files.begin(), files.end()) {}
  std::optional<Asset> fetch(std::string_view path) const override;

 private:
  std::map<std::string, File, std::less<>> files_;
};

// A small HTML page that runs one inline script.
std::string script_page(std::string_view script);

}  // namespace bv::webview_shell
