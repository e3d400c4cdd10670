#include "support/pdf_fixtures.hpp"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "support/fixture_script.hpp"

namespace bv::doc_extract::testing {

#ifndef BV_PDF_FIXTURE_ARGS
#define BV_PDF_FIXTURE_ARGS ""
#endif

const std::filesystem::path& pdf_fixture_dir() {
  static const std::filesystem::path dir =
      run_fixture_script("bv-pdf-fixtures", BV_PDF_FIXTURE_SCRIPT, BV_PDF_FIXTURE_ARGS);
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
