#include "support/pdf_fixtures.hpp"

#include <zlib.h>

#include <cstdio>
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

std::string one_page_pdf(const std::vector<std::string>& lines, const PdfTail& tail, std::string_view catalog_extra,
                         const std::vector<std::string>& extra) {
  std::string content = "BT /F1 12 Tf 16 TL 72 720 Td\n";
  for (const std::string& line : lines) content += "(" + line + ") Tj T*\n";
  content += "ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R " + std::string(catalog_extra) + ">>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  objects.insert(objects.end(), extra.begin(), extra.end());
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    offsets.push_back(out.size());
    out += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  tail(out, offsets);
  return out;
}

std::string pdf_table_entries(const std::vector<std::size_t>& offsets) {
  std::string out;
  char entry[32];
  for (const std::size_t at : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    out += entry;
  }
  return out;
}

PdfTail pdf_table_and_trailer(std::string_view trailer, std::optional<std::size_t> startxref) {
  return [trailer = std::string(trailer), startxref](std::string& out, const std::vector<std::size_t>& offsets) {
    const std::size_t table = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n" + pdf_table_entries(offsets);
    out += "trailer\n" + trailer + "\nstartxref\n" + std::to_string(startxref.value_or(table)) + "\n%%EOF\n";
  };
}

std::string pdf_of_objects(const std::vector<std::string>& objects, int root) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    offsets.push_back(out.size());
    out += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  pdf_table_and_trailer("<< /Size " + std::to_string(objects.size() + 1) + " /Root " + std::to_string(root) +
                        " 0 R >>")(out, offsets);
  return out;
}

std::string linearized_three_pages(std::uint64_t declared_pages) {
  const auto with_length = [&](const std::string& length) {
    std::vector<std::string> objects = {
        "<< /Linearized 1 /L " + length + " /H [0 0] /O 4 /E 0 /N " + std::to_string(declared_pages) + " /T 0 >>",
        "<< /Type /Catalog /Pages 3 0 R >>", "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R] /Count 3 >>"};
    for (int k = 0; k < 3; ++k) {
      objects.push_back("<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 7 0 R >> >> "
                        "/Contents " + std::to_string(8 + k) + " 0 R >>");
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int k = 0; k < 3; ++k) {
      const std::string content = "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(k + 1) + " of three) Tj ET";
      objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    return pdf_of_objects(objects, 2);
  };
  // The length is written with leading zeros, so it does not change the length.
  const std::size_t size = with_length("0000000000").size();
  char length[16];
  std::snprintf(length, sizeof length, "%010zu", size);
  return with_length(length);
}

std::string sampled_function_page(int inputs, std::string_view size, std::string_view data) {
  std::string domain;
  std::string tints;
  std::string names;
  for (int k = 0; k < inputs; ++k) {
    domain += " 0 1";
    tints += " 1";
    names += " /Spot" + std::to_string(k);
  }
  const std::string space = inputs == 1 ? "[/Separation /Spot0 /DeviceGray 6 0 R]"
                                        : "[/DeviceN [" + names + " ] /DeviceGray 6 0 R]";
  const std::string content = "BT /F1 12 Tf 72 720 Td /CS1 cs" + tints + " scn (Tinted text) Tj ET";
  return pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> /ColorSpace << /CS1 " +
           space + " >> >> /Contents 5 0 R >>",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
       "<< /FunctionType 0 /Domain [" + domain + " ] /Range [0 1] /Size " + std::string(size) +
           " /BitsPerSample 8 /Length " + std::to_string(data.size()) + " >>\nstream\n" + std::string(data) +
           "\nendstream"},
      1);
}

InvoicePdf invoice_with_attachment() {
  std::string xml = "<?xml version=\"1.0\"?>\n<Invoice>\n";
  for (int k = 0; k < 1500; ++k) {
    xml += "<Line><Item>Widget " + std::to_string(k) + "</Item><Qty>" + std::to_string(k % 7 + 1) +
           "</Qty><Price>" + std::to_string(k * 3 % 500) + ".50</Price></Line>\n";
  }
  xml += "</Invoice>\n";
  const std::string packed = zlib_of(xml);
  std::string pdf = one_page_pdf(
      {"Invoice 2026-0042", "Brisvander Supplies Ltd", "Total due: 1,234.50 EUR"},
      pdf_table_and_trailer("<< /Size 8 /Root 1 0 R >>"),
      "/Names << /EmbeddedFiles << /Names [(factur-x.xml) 7 0 R] >> >> /AF [7 0 R] ",
      {"<< /Type /EmbeddedFile /Subtype /text#2Fxml /Filter /FlateDecode /Params << /Size " +
           std::to_string(xml.size()) + " >> /Length " + std::to_string(packed.size()) + " >>\nstream\n" + packed +
           "\nendstream",
       "<< /Type /Filespec /F (factur-x.xml) /UF (factur-x.xml) /EF << /F 6 0 R >> /AFRelationship /Data >>"});
  return {std::move(pdf), xml.size()};
}

}  // namespace bv::doc_extract::testing
