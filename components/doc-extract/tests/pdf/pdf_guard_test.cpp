// The capped decoders, the stream budget of a guarded load, and the page
// text of a PDF with its marks, beside poppler's own pdftotext.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <sstream>

#include "doc-extract/pdf_guard.hpp"
#include "doc-extract/text.hpp"
#include "doc-extract/worker.hpp"
#include "support/fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::one_page_pdf;
using testing::pdf_fixture;
using testing::pdf_table_and_trailer;
using testing::pdf_table_entries;
using testing::zlib_of;

QPDFObjectHandle parse(const std::string& text) { return QPDFObjectHandle::parse(text); }

TEST(PdfDecoders, LengthsUnderEachFilter) {
  const std::string text(5000, 'x');
  std::string damaged = zlib_of(text);
  damaged[0] = 'Q';
  damaged[1] = 'Q';
  struct Case {
    const char* name;
    std::string raw;
    std::string filter;
    std::string parms;
    std::uint64_t cap;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"no filter", "abcdef", "null", "null", 100, 6},
      {"filter list unreadable", "abcdef", "[/FlateDecode 3]", "null", 100, 6},
      {"flate", zlib_of(text), "/FlateDecode", "null", 100000, 5000},
      {"flate stops past the cap", zlib_of(text), "/FlateDecode", "null", 100, 101},
      {"damaged zlib header read as raw deflate", damaged, "/FlateDecode", "null", 100000, 5000},
      {"short name", zlib_of(text), "/Fl", "null", 100000, 5000},
      {"unknown filter counts its input", zlib_of(text), "/DCTDecode", "null", 10, zlib_of(text).size()},
      {"unknown filter after flate counts flate's output", zlib_of(text), "[/FlateDecode /ASCIIHexDecode]", "null",
       100000, 5000},
      {"ascii85 with z and a partial group", "z 9jqo^F*2M7/c~>", "/ASCII85Decode", "null", 100, 4 + 8 + 1},
      {"ascii85 stops at a foreign character", "9jqo^{F*2M7", "/ASCII85Decode", "null", 100, 4},
      {"ascii85 z bomb past the cap", std::string(1000, 'z'), "/ASCII85Decode", "null", 10, 11},
      {"chain", zlib_of("zzzz~>"), "[/FlateDecode /ASCII85Decode]", "null", 100, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pdf_decoded_length(c.raw, parse(c.filter), parse(c.parms), c.cap), c.length) << c.name;
  }
}

TEST(PdfDecoders, LzwWithAndWithoutEarlyChange) {
  // "-----A---B" with early change, the example of the PDF reference.
  const std::string early = "\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01";
  const CappedDecode out = lzw_decode_capped(early, true, 100, true);
  EXPECT_EQ(out.bytes, "-----A---B");
  EXPECT_EQ(pdf_decoded_length(early, parse("/LZWDecode"), parse("null"), 100), 10u);
  EXPECT_EQ(pdf_decoded_length(early, parse("/LZWDecode"), parse("<< /EarlyChange 1 >>"), 100), 10u);
  EXPECT_EQ(lzw_decode_capped(early, true, 4, false).length, 5u);
}

TEST(PdfGuard, StreamBudgetOfALoad) {
  struct Case {
    const char* file;
    std::uint64_t bytes;  // 0: loads
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"budget_exact.pdf", 0, 0},
      {"budget_over.pdf", 52'428'801, kPdfStreamBudget},
      {"budget_over_shared.pdf", 52'428'801, kPdfStreamBudget},
      {"lzw_exact_e0.pdf", 0, 0},
      {"lzw_exact_e1.pdf", 0, 0},
      {"lzw_over_e0.pdf", 52'428'801, kPdfStreamBudget},
      {"lzw_over_e1.pdf", 52'428'801, kPdfStreamBudget},
      {"a85_exact.pdf", 0, 0},
      {"image_bomb.pdf", 160'000'001, kPdfImageMaxBytes},
      {"image_within_cap.pdf", 0, 0},
      {"objstm.pdf", 0, 0},
      {"bomb_objstm.pdf", 52'428'801, kPdfStreamBudget},
      {"hidden_bomb.pdf", 52'428'801, kPdfStreamBudget},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = pdf_fixture(c.file);
    const auto doc = load_guarded_pdf(bytes);
    if (c.bytes == 0) {
      EXPECT_TRUE(doc) << c.file << ": " << doc.error().display();
    } else {
      ASSERT_FALSE(doc) << c.file;
      EXPECT_EQ(doc.error(), ExtractError::too_large(c.bytes, c.limit)) << c.file;
    }
    EXPECT_EQ(PdfSizeGuard::current().status(), PdfSizeGuard::Status::Unarmed) << c.file;
  }
  EXPECT_EQ(load_guarded_pdf(pdf_fixture("budget_over.pdf")).error().display(),
            "52428801 bytes is over the 52428800 byte limit");
}

TEST(PdfGuard, UnarmedGuardAdmitsEveryStream) {
  PdfSizeGuard guard;
  QPDF qpdf;
  qpdf.emptyPDF();
  QPDFObjectHandle big = QPDFObjectHandle::newStream(&qpdf, std::string(100, 'a'));
  EXPECT_TRUE(guard.admit_stream(big));
  guard.arm();
  std::uint64_t total = kPdfStreamBudget - 100;
  EXPECT_TRUE(check_stream_size(big, total));
  EXPECT_EQ(total, kPdfStreamBudget);
  // Data without filters counts whole, past the cap too.
  EXPECT_EQ(check_stream_size(big, total).error(), ExtractError::too_large(kPdfStreamBudget + 100, kPdfStreamBudget));
}

std::vector<std::string> page_texts(const ExtractedText& t) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < t.marks.size(); ++k) {
    const std::size_t end = k + 1 < t.marks.size() ? t.marks[k + 1].offset : t.text.size();
    out.push_back(t.text.substr(t.marks[k].offset, end - t.marks[k].offset));
  }
  return out;
}

TEST(PdfText, OneMarkAtEachPageStart) {
  const ExtractResult r = pdf_extract_text(pdf_fixture("text3.pdf"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->marks.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(r->marks[k].label, "page " + std::to_string(k + 1));
    EXPECT_EQ(r->text.substr(r->marks[k].offset, 14), "Page " + std::to_string(k + 1) + " line 1 ");
  }
  EXPECT_EQ(r->marks[0].offset, 0u);
  for (const std::string& page : page_texts(*r)) {
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.back(), '\n');
    EXPECT_FALSE(page.ends_with("\n\n")) << page;
  }
}

TEST(PdfText, EveryContentEncodingReads) {
  const ExtractResult r = pdf_extract_text(pdf_fixture("filters.pdf"));
  ASSERT_TRUE(r) << r.error().display();
  const std::vector<std::string> pages = page_texts(*r);
  ASSERT_EQ(pages.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(pages[k].starts_with("Page " + std::to_string(k + 1))) << k;
}

TEST(PdfText, Refusals) {
  const std::vector<std::pair<const char*, ExtractError>> cases = {
      {"image_only.pdf", ExtractError::no_text_layer()},
      {"img2pdf_scan.pdf", ExtractError::no_text_layer()},
      {"text3_user_password.pdf", ExtractError::encrypted()},
      {"budget_over.pdf", ExtractError::too_large(52'428'801, kPdfStreamBudget)},
  };
  for (const auto& [file, error] : cases) {
    const ExtractResult r = pdf_extract_text(pdf_fixture(file));
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error(), error) << file << ": " << r.error().display();
  }
  EXPECT_EQ(pdf_extract_text(pdf_fixture("text3_user_password.pdf")).error().display(),
            "the file is password-protected");
  EXPECT_EQ(pdf_extract_text(pdf_fixture("image_only.pdf")).error().display(),
            "no text layer found (scanned or image-only)");
  const std::string junk = "%PDF-1.7\nnothing here";
  const ExtractResult bad = pdf_extract_text(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ExtractError::Kind::Parse);
}

// Files the object reader opens with the empty password and the renderer
// opens locked, as they are and damaged linearized: the renderer is asked
// whether a document is locked before anything of it (a locked one's page
// count crashed the helper). A linearized one is read from the object
// reader's rewrite, which carries no encryption of its own: its text reads.
// Read as the index pass reads them.
TEST(PdfText, AFileTheRendererFindsLockedReadsAsPasswordProtected) {
  const std::string locked = "the file is password-protected";
  for (const auto& [name, expected] : {std::pair<std::string, std::string>{"locked_in_renderer.pdf", locked},
                                       {"locked_in_renderer_damaged_linearized.pdf", locked},
                                       {"locked_in_renderer_linearized.pdf", "Hello from a locked file\n"}}) {
    const ExtractResult r = extract_bytes_with_limits(pdf_fixture(name), "pdf", ExtractLimits{kIndexMaxBytes, 60s});
    EXPECT_EQ(r ? r->text : r.error().display(), expected) << name;
  }
}

TEST(PdfText, EmptyPasswordOpens) {
  const ExtractResult plain = pdf_extract_text(pdf_fixture("text3.pdf"));
  const ExtractResult r = pdf_extract_text(pdf_fixture("text3_empty_password.pdf"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, plain->text);
  EXPECT_EQ(r->marks, plain->marks);
}

TEST(PdfText, DamagedPageKeepsThePagesAfterIt) {
  const ExtractResult r = pdf_extract_text(pdf_fixture("damaged_middle.pdf"));
  ASSERT_TRUE(r) << r.error().display();
  const std::vector<std::string> pages = page_texts(*r);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(pages[0].starts_with("Page 1"));
  EXPECT_TRUE(is_blank(pages[1])) << pages[1];
  EXPECT_TRUE(pages[2].starts_with("Page 3"));
  // A page-tree entry that is no page: the count still holds three pages,
  // and the text after the bad entry is still read.
  const ExtractResult tree = pdf_extract_text(pdf_fixture("damaged_tree.pdf"));
  ASSERT_TRUE(tree) << tree.error().display();
  const std::vector<std::string> tree_pages = page_texts(*tree);
  ASSERT_EQ(tree_pages.size(), 3u);
  EXPECT_TRUE(tree_pages[0].starts_with("Page 1"));
  EXPECT_NE(tree->text.find("Page 3 line 1"), std::string::npos);
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string pdftotext_page(const std::filesystem::path& file, std::size_t page) {
  const std::string cmd = "pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                          file.string() + "' -";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

TEST(PdfText, SameWordsAsPdftotext) {
  for (const char* file : {"text3.pdf", "filters.pdf", "text25.pdf", "office_text.pdf"}) {
    const ExtractResult r = pdf_extract_text(pdf_fixture(file));
    ASSERT_TRUE(r) << file << ": " << r.error().display();
    const std::vector<std::string> pages = page_texts(*r);
    ASSERT_GT(pages.size(), 0u);
    for (std::size_t k = 0; k < pages.size(); ++k) {
      const std::vector<std::string> ours = words_of(pages[k]);
      EXPECT_FALSE(ours.empty()) << file << " page " << k + 1;
      EXPECT_EQ(ours, words_of(pdftotext_page(testing::pdf_fixture_dir() / file, k + 1))) << file << " page " << k + 1;
    }
  }
}

TEST(PdfDeclaredTable, TheLargestSizeEachDeclarationCanGiveTheTable) {
  struct Case {
    const char* name;
    std::string raw;
    std::uint64_t size;
  };
  const std::string entries = "0000000000 65535 f \n0000000009 00000 n \n0000000074 00000 n \n";
  std::vector<Case> cases = {
      {"one section", "xref\n0 3\n" + entries + "trailer", 3},
      {"two sections", "xref\n0 3\n" + entries + "10 2\n0000000120 00000 n \n0000000180 00000 n \ntrailer", 12},
      {"a count whose entries are not there", "xref\n0 7000000\ntrailer", 7'000'000},
      {"comments between the numbers", "xref % a\n4 % b\n 5", 9},
      {"the offset after startxref is no section", "startxref\n716\n%%EOF\n", 0},
      {"a negative first object", "xref\n-5 3\n", 0},
      {"trailer size", "<< /Size 42 /Root 1 0 R >>", 42},
      {"a function's size array", "<< /FunctionType 0 /Size [256] >>", 0},
      {"index pairs", "<< /Type /XRef /Index [0 3 100 5] >>", 105},
      {"object headers", "1 0 obj\nnull\nendobj\n12 0 obj null endobj", 13},
      {"a far object header", "7000000 0 obj\nnull\nendobj", 7'000'001},
      {"no header before obj", "endobj (obj) /obj", 0},
      {"past 64 bits", "99999999999999999999999 0 obj", UINT64_MAX},
      {"a size whose name hides a letter", "<< /Si#7Ae 16000000 /Root 1 0 R >>", 16'000'000},
      {"an index spelled in hex", "<< /#49#6e#64#65#78 [0 3 7000000 5] >>", 7'000'005},
      {"a name only starting alike", "<< /Sizes 16000000 /Si#7A 5 >>", 0},
      {"a section after a negative entry",
       "xref\n0 2\n0000000000 65535 f \n-0000000001 00000 n \n2 7000000\ntrailer", 7'000'002},
      {"a sign alone is zero", "xref\n- 7000000\n+ 5\n", 7'000'000},
      {"a negative count", "xref\n0 -7000000\n<< /Size -16000000 >>", 0},
      {"a vertical tab in a header", "\n7000000\v0\vobj\nnull\nendobj", 7'000'001},
      {"a header across lines", "7000000\r\n0\nobj", 7'000'001},
      {"a number cut by a NUL", std::string("7000000") + '\0' + " rest of the line\n0 obj", 7'000'001},
      {"a generation cut by endobj", "7000000 0endobj\nobj", 7'000'001},
      {"a number run into its generation", "70000000 obj", 70'000'001},
  };
  std::string hidden;
  for (int k = 0; k < 20000; ++k) hidden += k % 2 ? "/Size %" : "xref %";
  // Each word's walk skips the comment after it, which holds every later one.
  cases.push_back({"words in a comment that walks cross again and again", hidden + "\n1 0 obj", UINT64_MAX});
  for (const Case& c : cases) EXPECT_EQ(pdf_declared_table_size(c.raw), c.size) << c.name;
}

std::string fixture_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PdfDeclaredTable, EveryOrdinaryFixtureIsRenderedFromItsOwnBytes) {
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::pdf_fixture_dir())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".pdf" || name.starts_with("huge_")) continue;
    const std::string raw = fixture_bytes(entry.path());
    // Within the limit, the renderer reads the caller's bytes.
    EXPECT_LE(pdf_declared_table_size(raw), std::max<std::uint64_t>(raw.size(), kPdfTableEntriesFloor)) << name;
    ++seen;
  }
  EXPECT_GT(seen, 20u);
}

// How much the resident size of a child grew at its peak while it read the
// file's text: the page text renderer fills every entry of the table it sizes.
std::int64_t peak_growth_reading(const std::vector<std::uint8_t>& bytes) {
  return testing::peak_growth_in_child([&] { return pdf_extract_text(bytes).has_value(); });
}

TEST(PdfDeclaredTable, AFileDeclaringMillionsOfObjectsIsReadWithoutSizingATableForThem) {
  const ExtractResult plain = pdf_extract_text(pdf_fixture("text3.pdf"));
  ASSERT_TRUE(plain);
  const std::vector<std::string> plain_pages = page_texts(*plain);
  for (const char* name : {"huge_xref_count.pdf", "huge_object_number.pdf"}) {
    const std::vector<std::uint8_t> bytes = pdf_fixture(name);
    auto doc = load_guarded_pdf(bytes);
    ASSERT_TRUE(doc) << name;
    auto rewrite = pdf_renderer_rewrite(*doc);
    ASSERT_TRUE(rewrite && rewrite->has_value()) << name;
    EXPECT_LE(pdf_declared_table_size(**rewrite), 16u) << name;
    // Both pages keep their text.
    const ExtractResult r = pdf_extract_text(bytes);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    const std::vector<std::string> pages = page_texts(*r);
    ASSERT_EQ(pages.size(), 2u) << name;
    EXPECT_EQ(pages[0], plain_pages[0]) << name;
    EXPECT_EQ(pages[1], plain_pages[1]) << name;
    // Seven million entries of the renderer's table take over 200 MiB.
    const std::int64_t growth = peak_growth_reading(bytes);
    EXPECT_GE(growth, 0) << name;
    EXPECT_LT(growth, 64LL << 20) << name;
  }
}

const std::vector<std::string> kHello = {"Hello from a small file"};

// Files of under 2 KB that made the renderer fill hundreds of MiB with the
// table they declare, each in a way its lexer reads and a plain look for the
// words did not: a /Size whose name hides a letter, a section after a
// negative entry, and an object header with vertical tabs met when the table
// (pointing at a dictionary) is rebuilt.
std::vector<std::pair<std::string, std::string>> files_declaring_huge_tables() {
  std::string named = one_page_pdf(kHello, [](std::string& out, const std::vector<std::size_t>& offsets) {
    const std::string tail = "xref\n0 6\n0000000000 65535 f \n" + pdf_table_entries(offsets) +
                             "trailer\n<< /Si#7Ae 16000000 /Root 1 0 R >>\nstartxref\n";
    // Padded with a comment to the size of the file that was found; the
    // table's offset takes three digits.
    const std::size_t pad = 624 - out.size() - tail.size() - 3 - 7;
    out += "%" + std::string(pad - 2, ' ') + "\n";
    const std::size_t table = out.size();
    out += tail + std::to_string(table) + "\n%%EOF\n";
  });
  std::string negative = one_page_pdf(kHello, [](std::string& out, const std::vector<std::size_t>& offsets) {
    const std::size_t table = out.size();
    out += "xref\n0 7\n0000000000 65535 f \n" + pdf_table_entries(offsets) + "-0000000001 00000 n \n7 7000000\n";
    out += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
  });
  std::string tabs = one_page_pdf(kHello, pdf_table_and_trailer("<< /Size 7 /Root 1 0 R >>", 9), {},
                                  {"null\nendobj\n7000000\v0\vobj\nnull"});
  return {{"/Si#7Ae 16000000 in the trailer", named},
          {"a section after a negative entry", negative},
          {"a header with vertical tabs", tabs}};
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a child holds at its peak beside the file; sanitizer builds keep
// shadow memory and freed blocks too.
std::uint64_t helper_peak_allowance() { return worker_address_space_limited() ? 64u << 20 : 256u << 20; }

using testing::HelperRead;

// The file's text read by the extraction helper, with the helper's peak resident size.
HelperRead read_in_helper(const std::string& pdf) { return testing::read_in_helper(span_of(pdf), "pdf"); }

TEST(PdfDeclaredTable, FilesDeclaringHugeTablesKeepTheHelpersPeakSmall) {
  std::vector<std::pair<std::string, std::string>> files = files_declaring_huge_tables();
  ASSERT_EQ(files[0].second.size(), 624u);
  for (const char* name : {"huge_xref_count.pdf", "huge_object_number.pdf"}) {
    files.emplace_back(name, testing::pdf_fixture_text(name));
  }
  for (const auto& [name, pdf] : files) {
    EXPECT_LT(pdf.size(), 2048u) << name;
    EXPECT_GE(pdf_declared_table_size(pdf), 7'000'000u) << name;
    const HelperRead r = read_in_helper(pdf);
    EXPECT_TRUE(r.text) << name << ": " << r.text.error();
    if (r.text) {
      EXPECT_NE(r.text->text.find(name.starts_with("huge_") ? "Page 2 line 1" : "Hello from a small file"),
                std::string::npos) << name << ": " << r.text->text;
    }
    EXPECT_GT(r.peak_bytes, 0u) << name;
    EXPECT_LT(r.peak_bytes, helper_peak_allowance()) << name << ": " << (r.peak_bytes >> 20) << " MiB";
  }
}

// A tint function of 50,000,000 samples whose data runs on to the end of
// the file, with no "endstream" and no "xref": the object reader reads no
// stream there, the renderer does (as a fuzzer found).
std::string unended_tint_function() {
  std::string pdf = testing::sampled_function_page(1, "[50000000]", "abcd");
  const std::size_t at = pdf.find("ndstream\nendobj\nxref\n0 ", pdf.find("abcd"));
  return pdf.erase(at, std::string_view("ndstream\nendobj\nxref\n0 ").size());
}

// A tint function of one byte whose /Size is given twice, 40,000,000 samples
// first and one last, with enough keys between for the renderer to sort the
// dictionary and find the first: the object reader keeps the last.
std::string size_declared_twice() {
  std::string size = "[40000000]";
  for (int k = 0; k < 40; ++k) size += " /K" + std::to_string(k) + " 0";
  return testing::sampled_function_page(1, size + " /Size [1]", "a");
}

// Counts the renderer allocates by before it reads what they count: a
// linearized file's pages (hint tables, and a page mark each) and a sampled
// function's samples (a double each).
TEST(PdfDeclaredCounts, FilesDeclaringCountsTheyDoNotHoldAreReadWithTheHelpersPeakSmall) {
  struct Case {
    std::string name;
    std::string pdf;
    std::vector<std::string> pages;
  };
  const std::vector<std::string> three = {"Page 1 of three", "Page 2 of three", "Page 3 of three"};
  const std::vector<Case> cases = {
      {"linearized, /N 5000000", testing::linearized_three_pages(5'000'000), three},
      {"linearized, /N 20000000", testing::linearized_three_pages(20'000'000), three},
      {"a tint function of 50,000,000 samples", testing::sampled_function_page(1, "[50000000]", "abcd"),
       {"Tinted text"}},
      {"a tint function of three inputs of 400 samples", testing::sampled_function_page(3, "[400 400 400]", "abcd"),
       {"Tinted text"}},
      {"a tint function whose stream runs into the table", unended_tint_function(), {"Tinted text"}},
      {"a tint function declaring /Size twice, 40,000,000 samples first", size_declared_twice(), {"Tinted text"}},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.pdf.size(), 1300u) << c.name;
    const HelperRead r = read_in_helper(c.pdf);
    EXPECT_GT(r.peak_bytes, 0u) << c.name;
    EXPECT_LT(r.peak_bytes, helper_peak_allowance()) << c.name << ": " << (r.peak_bytes >> 20) << " MiB";
    if (!r.text) {
      ADD_FAILURE() << c.name << ": " << r.text.error();
      continue;
    }
    const std::vector<std::string> pages = page_texts(*r.text);
    EXPECT_EQ(pages.size(), c.pages.size()) << c.name;
    for (std::size_t k = 0; k < std::min(pages.size(), c.pages.size()); ++k) {
      EXPECT_NE(pages[k].find(c.pages[k]), std::string::npos) << c.name;
    }
  }
}

TEST(PdfDeclaredCounts, OnlySampledFunctionsDeclaringMoreThanTheyHoldAreReplaced) {
  struct Case {
    const char* name;
    std::string pdf;
    std::size_t replaced;
  };
  std::string seventeen = "[";
  for (int k = 0; k < 17; ++k) seventeen += " 2";
  seventeen += " ]";
  const std::vector<Case> cases = {
      {"samples as declared", testing::sampled_function_page(1, "[4]", "abcd"), 0},
      {"one sample more than held", testing::sampled_function_page(1, "[5]", "abcd"), 1},
      {"two inputs holding their samples", testing::sampled_function_page(2, "[40 50]", std::string(2000, 'x')), 0},
      {"two inputs short of their samples", testing::sampled_function_page(2, "[40 50]", std::string(1999, 'x')), 1},
      {"seventeen inputs holding their samples",
       testing::sampled_function_page(17, seventeen, std::string(1 << 17, 'x')), 1},
  };
  for (const Case& c : cases) {
    auto doc = load_guarded_pdf(span_of(c.pdf));
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->oversized_functions.size(), c.replaced) << c.name;
    auto rewrite = pdf_renderer_rewrite(*doc);
    ASSERT_TRUE(rewrite) << c.name;
    // Every sampled function is read from the rewrite, honest or not.
    EXPECT_TRUE(rewrite->has_value()) << c.name;
    const ExtractResult r = pdf_extract_text(span_of(c.pdf));
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_NE(r->text.find("Tinted text"), std::string::npos) << c.name << ": " << r->text;
  }
}

TEST(PdfDeclaredTable, AnAttachmentLargerThanTheFileIsNoReasonToRefuseIt) {
  const auto [pdf, attachment] = testing::invoice_with_attachment();
  ASSERT_GT(attachment, pdf.size());
  ASSERT_GT(attachment, kPdfTableEntriesFloor);
  // What the attachment declares sends the file through the rewrite.
  EXPECT_GE(pdf_declared_table_size(pdf), attachment);
  const bv::testing::TempDir dir("bv-invoice");
  const std::filesystem::path file = dir / "invoice.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  const ExtractResult r = pdf_extract_text(span_of(pdf));
  ASSERT_TRUE(r) << r.error().display();
  const std::vector<std::string> expected = words_of(pdftotext_page(file, 1));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(words_of(r->text), expected);
}

// Stream data the object reader keeps as it found it (a filter is not
// decoded for the rewrite) may still hold a header a rebuild would meet;
// data it found unfiltered it compresses, so there it is gone.
TEST(PdfDeclaredTable, ARewriteWhoseRebuildCouldStillSizeAHugeTableIsRefused) {
  const std::string data = "\n7000000 0 obj\n";
  const auto with_stream = [&](std::string_view filter) {
    return one_page_pdf(kHello, pdf_table_and_trailer("<< /Size 7 /Root 1 0 R >>"), "/Kept 6 0 R ",
                        {"<< " + std::string(filter) + "/Length " + std::to_string(data.size()) + " >>\nstream\n" +
                         data + "\nendstream"});
  };
  const std::string kept = with_stream("/Filter /FlateDecode ");
  const ExtractResult refused = pdf_extract_text(span_of(kept));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "the file could not be parsed: PDF error: the cross-reference table is larger than the file");
  const std::string compressed = with_stream("");
  const ExtractResult read = pdf_extract_text(span_of(compressed));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_NE(read->text.find("Hello from a small file"), std::string::npos) << read->text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
