#pragma once
// The PDF test files, made once per test run by tests/pdf/make_pdf_fixtures.py
// (our own writer, qpdf, img2pdf and LibreOffice) in a folder of their own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bv::doc_extract::testing {

const std::filesystem::path& pdf_fixture_dir();
std::vector<std::uint8_t> pdf_fixture(std::string_view name);
std::string pdf_fixture_text(std::string_view name);

// zlib data (RFC 1950) of the given bytes.
std::string zlib_of(std::string_view data);

}  // namespace bv::doc_extract::testing
