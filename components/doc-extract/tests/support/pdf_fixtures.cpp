#include "support/pdf_fixtures.hpp"

#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace bv::doc_extract::testing {

namespace {

std::filesystem::path make_fixtures() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bv-pdf-fixtures-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir = tmpl;
#ifndef BV_PDF_FIXTURE_ARGS
#define BV_PDF_FIXTURE_ARGS ""
#endif
  const std::string cmd =
      std::string(BV_PDF_PYTHON) + " -B " + BV_PDF_FIXTURE_SCRIPT + " '" + dir.string() + "' " + BV_PDF_FIXTURE_ARGS;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the PDF fixture script failed: " + cmd);
  static const std::filesystem::path kept = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
  });
  return dir;
}

}  // namespace

const std::filesystem::path& pdf_fixture_dir() {
  static const std::filesystem::path dir = make_fixtures();
  return dir;
}

std::string pdf_fixture_text(std::string_view name) {
  std::ifstream in(pdf_fixture_dir() / std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("no PDF fixture " + std::string(name));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> pdf_fixture(std::string_view name) {
  const std::string s = pdf_fixture_text(name);
  return {s.begin(), s.end()};
}

std::string zlib_of(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(size);
  return out;
}

}  // namespace bv::doc_extract::testing
