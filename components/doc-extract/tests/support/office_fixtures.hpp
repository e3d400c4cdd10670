#pragma once
// The office test files, made once per test run by
// tests/office/make_office_fixtures.py (Python's zipfile for our own
// packages, LibreOffice for the re-saved copies under "resaved/").
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bv::doc_extract::testing {

const std::filesystem::path& office_fixture_dir();
std::vector<std::uint8_t> office_fixture(std::string_view name);

}  // namespace bv::doc_extract::testing
