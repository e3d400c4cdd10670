#include "support/office_fixtures.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/fixture_script.hpp"

namespace bv::doc_extract::testing {

#ifndef BV_OFFICE_FIXTURE_ARGS
#define BV_OFFICE_FIXTURE_ARGS ""
#endif

const std::filesystem::path& office_fixture_dir() {
  static const std::filesystem::path dir =
      run_fixture_script("bv-office-fixtures", BV_OFFICE_FIXTURE_SCRIPT, BV_OFFICE_FIXTURE_ARGS);
  return dir;
}

std::vector<std::uint8_t> office_fixture(std::string_view name) {
  std::ifstream in(office_fixture_dir() / std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("no office fixture " + std::string(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace bv::doc_extract::testing
