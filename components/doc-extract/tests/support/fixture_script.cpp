#include "support/fixture_script.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bv::doc_extract::testing {

std::filesystem::path run_fixture_script(std::string_view prefix, std::string_view script, std::string_view args) {
  static std::vector<std::filesystem::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const std::filesystem::path& d : made) std::filesystem::remove_all(d, ec);
    });
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = tmpl;
  // Kept for removal before the script runs: a run that fails leaves what it
  // wrote so far, and the test program ends on the failure.
  made.push_back(dir);
  // The script and whatever it starts write their temporary files inside
  // the folder, never beside it.
  const std::string cmd = "TMPDIR='" + dir.string() + "' " + std::string(BV_PDF_PYTHON) + " -B " +
                          std::string(script) + " '" + dir.string() + "' " + std::string(args);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the fixture script failed: " + cmd);
  return dir;
}

}  // namespace bv::doc_extract::testing
