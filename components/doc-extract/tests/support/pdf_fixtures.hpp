#pragma once
// The PDF test files, made once per test run by tests/pdf/make_pdf_fixtures.py
// (our own writer, qpdf, img2pdf and LibreOffice) in a folder of their own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::doc_extract::testing {

const std::filesystem::path& pdf_fixture_dir();
std::vector<std::uint8_t> pdf_fixture(std::string_view name);
std::string pdf_fixture_text(std::string_view name);

// zlib data (RFC 1950) of the given bytes.
std::string zlib_of(std::string_view data);

// Small PDFs whose exact bytes a test spells out. `tail` gets the file so far
// and where each object starts, and adds the table and trailer.
using PdfTail = std::function<void(std::string& out, const std::vector<std::size_t>& offsets)>;
// One page showing `lines` in Helvetica, its catalog holding `catalog_extra`,
// with `extra` objects after its own five (numbered from 6).
std::string one_page_pdf(const std::vector<std::string>& lines, const PdfTail& tail,
                         std::string_view catalog_extra = {}, const std::vector<std::string>& extra = {});
// The table entries of the objects at `offsets`, from object 1.
std::string pdf_table_entries(const std::vector<std::size_t>& offsets);
// A table of every object, the trailer `trailer` and a startxref pointing at
// `startxref` (the table itself when empty).
PdfTail pdf_table_and_trailer(std::string_view trailer, std::optional<std::size_t> startxref = std::nullopt);

// A PDF of `objects`, numbered from 1, with a table of them all and a
// trailer whose /Root is object `root`.
std::string pdf_of_objects(const std::vector<std::string>& objects, int root);
// Three pages, each showing "Page N of three", whose first object is a
// linearization dictionary declaring `declared_pages` pages, its /L the
// file's length.
std::string linearized_three_pages(std::uint64_t declared_pages);
// One page showing "Tinted text" in a Separation colour whose tint function
// is sampled: `inputs` inputs (the colour space is DeviceN beyond one), the
// /Size array `size` and `data` as its samples, 8 bits each.
std::string sampled_function_page(int inputs, std::string_view size, std::string_view data);

// An invoice whose XML attachment is larger than the whole PDF, as an
// e-invoice carries it: the attachment's /Params << /Size >> declares more
// than the file holds.
struct InvoicePdf {
  std::string pdf;
  std::size_t attachment_size = 0;
};
InvoicePdf invoice_with_attachment();

}  // namespace bv::doc_extract::testing
