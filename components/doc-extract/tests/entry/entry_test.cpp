#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "doc-extract/extract.hpp"
#include "doc-extract/page_image.hpp"
#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/worker.hpp"
#include "doc-extract/xlsx.hpp"
#include "support/fixtures.hpp"
#include "support/office_fixtures.hpp"
#include "support/pdf_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::bytes_of;

TEST(ExtractErrorDisplay, SixTextsAndTheCompactDuration) {
  EXPECT_EQ(ExtractError::too_large(52428801, 52428800).display(), "52428801 bytes is over the 52428800 byte limit");
  EXPECT_EQ(ExtractError::timed_out(10s).display(), "extraction did not finish within 10s");
  EXPECT_EQ(ExtractError::no_text_layer().display(), "no text layer found (scanned or image-only)");
  EXPECT_EQ(ExtractError::encrypted().display(), "the file is password-protected");
  EXPECT_EQ(ExtractError::parse("extractor thread panicked").display(),
            "the file could not be parsed: extractor thread panicked");
  EXPECT_EQ(ExtractError::unsupported("").display(), "unsupported file type: ");
  EXPECT_EQ(ExtractError::memory_limit().display(), "the file is too large to read safely");

  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {10s, "10s"},     {15s, "15s"},      {1500ms, "1.5s"}, {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"}, {1500us, "1.5ms"}, {1us, "1µs"},     {1500ns, "1.5µs"},
      {40ns, "40ns"},   {0ns, "0ns"},      {120s, "120s"},   {999999999ns, "999.999999ms"}};
  for (const auto& [d, text] : durations) EXPECT_EQ(compact_duration(d), text) << d.count();
}

TEST(ExtensionTables, LowerCasedAsciiAndExactSets) {
  for (const char* ext : {"pdf", "csv", "htm", "html", "rtf", "docx", "pptx", "xlsx", "PDF", "Html"}) {
    EXPECT_TRUE(is_extractable_extension(ext)) << ext;
  }
  for (const char* ext : {"", "txt", "md", "png", "doc", "htmlx", "pdf "})
    EXPECT_FALSE(is_extractable_extension(ext)) << ext;
  for (const char* ext : {"png", "jpg", "jpeg", "JPG", "PnG"}) EXPECT_TRUE(is_image_extension(ext)) << ext;
  for (const char* ext : {"", "gif", "pdf", "jpe"}) EXPECT_FALSE(is_image_extension(ext)) << ext;
}

class EntryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("bv-doc-extract-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(EntryFiles, ByteLimitIsInclusiveAndCheckedBeforeReading) {
  const std::string page = "<p>" + std::string(57, 'x') + "</p>";  // 64 bytes
  const ExtractLimits limits{64, 10s};
  const ExtractResult exact = extract_path(write("exact.html", page), limits);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->text, std::string(57, 'x') + "\n");
  const ExtractResult bytes_exact = extract_bytes_with_limits(bytes_of(page), "html", limits);
  ASSERT_TRUE(bytes_exact) << bytes_exact.error().display();

  const std::string over = page + " ";
  const auto unreadable = write("over.html", over);
  ::chmod(unreadable.c_str(), 0);
  const ExtractResult big = extract_path(unreadable, limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "65 bytes is over the 64 byte limit");
  // A buffer is refused the same way, even of a kind that has no extractor.
  const ExtractResult big_bytes = extract_bytes_with_limits(bytes_of(over), "zip", limits);
  ASSERT_FALSE(big_bytes);
  EXPECT_EQ(big_bytes.error(), ExtractError::too_large(65, 64));
}

TEST_F(EntryFiles, ExtensionDecidesTheExtractor) {
  const ExtractLimits limits{kIndexMaxBytes, kIndexTimeout};
  const ExtractResult upper = extract_path(write("REPORT.HTML", "<h1>Hi</h1>"), limits);
  ASSERT_TRUE(upper) << upper.error().display();
  EXPECT_EQ(upper->text, "# Hi\n");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"notes", "unsupported file type: "},
      {".bashrc", "unsupported file type: "},
      {"trailing.", "unsupported file type: "},
      {"notes.TXT", "unsupported file type: txt"},
      {"archive.tar.GZ", "unsupported file type: gz"},
  };
  for (const auto& [name, message] : refused) {
    const ExtractResult r = extract_path(write(name, "text"), limits);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), message) << name;
  }
  // A PDF or an office package goes to its reader, which finds no document
  // in four letters.
  for (const char* name : {"scan.PDF", "letter.docx", "deck.PPTX", "book.xlsx"}) {
    EXPECT_EQ(extract_path(write(name, "text"), limits).error().kind, ExtractError::Kind::Parse) << name;
  }
  const ExtractResult empty_ext = extract_bytes_with_limits(bytes_of("x"), "", limits);
  ASSERT_FALSE(empty_ext);
  EXPECT_EQ(empty_ext.error(), ExtractError::unsupported(""));
  const ExtractResult csv = extract_bytes_with_limits(bytes_of("a\n1\n"), "CSV", limits);
  ASSERT_TRUE(csv) << csv.error().display();
  EXPECT_EQ(csv->marks, (std::vector<SectionMark>{{"row, row 2", 0}}));
}

TEST_F(EntryFiles, FileSystemErrorsAreParseErrors) {
  const ExtractLimits limits{kIndexMaxBytes, kIndexTimeout};
  const ExtractResult missing = extract_path(dir_ / "missing.html", limits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "the file could not be parsed: No such file or directory (os error 2)");
  std::filesystem::create_directory(dir_ / "folder.html");
  const ExtractResult folder = extract_path(dir_ / "folder.html", limits);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "the file could not be parsed: Is a directory (os error 21)");
}

// A device or a pipe with a kept file's name must neither hang the caller nor
// be read past the limit.
TEST_F(EntryFiles, EndlessOrBlockingFilesStayWithinTheLimit) {
  const ExtractLimits limits{1000, 10s};
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.html");
  const ExtractResult zero = extract_path(dir_ / "zero.html", limits);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ExtractError::Kind::TooLarge);
  EXPECT_GT(zero.error().bytes, 1000u);
  EXPECT_EQ(zero.error().limit, 1000u);

  ASSERT_EQ(::mkfifo((dir_ / "pipe.html").c_str(), 0600), 0);
  const ExtractResult pipe = extract_path(dir_ / "pipe.html", limits);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, ExtractError::Kind::NoTextLayer);
}

ExtractedText with_marks(std::string text, std::vector<std::pair<std::string, std::uint64_t>> marks) {
  ExtractedText e{std::move(text), {}};
  for (auto& [label, offset] : marks) e.marks.push_back(SectionMark{label, offset});
  return e;
}

TEST(PagesFromBreaks, SplitsAtPageMarksOrKeepsOnePage) {
  const std::string forty(40, 'x');
  struct Case {
    const char* name;
    ExtractedText extracted;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  const std::vector<Case> cases = {
      {"no_marks", with_marks(forty, {{"heading: A", 3}}), {{0, 40}}},
      {"ascending", with_marks(forty, {{"page 1", 0}, {"page 2", 10}, {"page 3", 25}}), {{0, 10}, {10, 25}, {25, 40}}},
      {"first_offset_unused", with_marks(forty, {{"page 1", 5}, {"page 2", 10}}), {{0, 10}, {10, 40}}},
      {"equal_offsets_give_empty_page",
       with_marks(forty, {{"page 1", 0}, {"page 2", 10}, {"page 3", 10}}),
       {{0, 10}, {10, 10}, {10, 40}}},
      {"other_marks_ignored", with_marks(forty, {{"page 1", 0}, {"slide 2", 3}, {"page 7", 20}}), {{0, 20}, {20, 40}}},
      {"decreasing", with_marks(forty, {{"page 1", 20}, {"page 2", 10}}), {{0, 40}}},
      {"minus_sign", with_marks(forty, {{"page -1", 0}, {"page -2", 10}}), {{0, 40}}},
      {"plus_sign", with_marks(forty, {{"page 1", 0}, {"page +2", 10}}), {{0, 10}, {10, 40}}},
      {"plus_only", with_marks(forty, {{"page 1", 0}, {"page +", 10}}), {{0, 40}}},
      {"too_big_number", with_marks(forty, {{"page 1", 0}, {"page 4294967296", 10}}), {{0, 40}}},
      {"largest_number", with_marks(forty, {{"page 1", 0}, {"page 4294967295", 10}}), {{0, 10}, {10, 40}}},
      {"past_the_end", with_marks(forty, {{"page 1", 0}, {"page 2", 41}}), {{0, 40}}},
      {"at_the_end", with_marks(forty, {{"page 1", 0}, {"page 2", 40}}), {{0, 40}, {40, 40}}},
      {"inside_a_character",
       with_marks("ab\xC3\xA9"
                  "cd",
                  {{"page 1", 0}, {"page 2", 3}}),
       {{0, 6}}},
      {"on_a_character",
       with_marks("ab\xC3\xA9"
                  "cd",
                  {{"page 1", 0}, {"page 2", 4}}),
       {{0, 4}, {4, 6}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> pages = pages_from_breaks(c.extracted);
    ASSERT_EQ(pages.size(), c.ranges.size()) << c.name;
    for (std::size_t k = 0; k < pages.size(); ++k) {
      EXPECT_EQ(pages[k].data() - c.extracted.text.data(), static_cast<std::ptrdiff_t>(c.ranges[k].first)) << c.name;
      EXPECT_EQ(pages[k].size(), c.ranges[k].second - c.ranges[k].first) << c.name;
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

// This process's resident size and its peak since the peak was last set
// back to it, in bytes.
struct Resident {
  std::int64_t now = -1;
  std::int64_t peak = -1;
};
Resident resident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.now = std::stoll(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) r.peak = std::stoll(line.substr(6)) * 1024;
  }
  return r;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The extraction entry's helper for one test, and the shipped one after it.
class HelperForTest {
 public:
  explicit HelperForTest(WorkerSettings settings) { set_worker_settings(std::move(settings)); }
  ~HelperForTest() {
    ::unsetenv("BV_TEST_EXTRACT_MARKS");
    ::unsetenv("BV_TEST_EXTRACT_TEXT");
    ::unsetenv("BV_TEST_EXTRACT_LABEL");
    ::unsetenv("BV_TEST_EXTRACT_OFFSETS");
    ::unsetenv("BV_TEST_REPLY_BYTES");
    ::unsetenv("BV_TEST_PLAN_ENTRIES");
    set_worker_settings(testing::shipped_worker());
  }
  HelperForTest(const HelperForTest&) = delete;
  HelperForTest& operator=(const HelperForTest&) = delete;
};

// A helper that misreads a three-page file of 1.2 KB into millions of page
// marks: the program refuses the reply from its header or its count, and
// holds none of it.
TEST(ExtractReplyBounds, AReplyWithMorePageMarksThanTheFileCouldHaveIsRefusedWithoutTheProgramGrowing) {
  const std::string pdf = testing::linearized_three_pages(5'000'000);
  const HelperForTest helper(testing::test_worker());
  struct Case {
    std::uint64_t marks;
    bool refused;
  };
  for (const Case c : {Case{5'000'000, true}, Case{5'000, true}, Case{3, false}}) {
    ::setenv("BV_TEST_EXTRACT_MARKS", std::to_string(c.marks).c_str(), 1);
    reset_peak();
    const Resident before = resident();
    const ExtractResult r = extract_bytes_with_limits(testing::bytes_of(pdf), "pdf", ExtractLimits{kIndexMaxBytes, 60s});
    const Resident after = resident();
    if (c.refused) {
      ASSERT_FALSE(r) << c.marks << " marks: " << r->marks.size();
      EXPECT_EQ(r.error().display(), "the file could not be parsed: the extractor answered more than the file holds")
          << c.marks;
    } else {
      ASSERT_TRUE(r) << c.marks << ": " << r.error().display();
      EXPECT_EQ(r->marks.size(), c.marks);
    }
    ASSERT_GT(before.now, 0);
    EXPECT_LT(after.peak - before.now, 16LL << 20) << c.marks << " marks: " << ((after.peak - before.now) >> 20)
                                                   << " MiB";
  }
}

// A helper answering a megabyte of text with marks by the hundred thousand:
// a PDF's marks are its pages, whatever its text; a sheet's are its rows, each
// at least five bytes of the text.
TEST(ExtractReplyBounds, AReplysMarksAreBoundedByTheFileAndForASheetByItsText) {
  const std::string pdf = testing::linearized_three_pages(5'000'000);
  const HelperForTest helper(testing::test_worker());
  ::setenv("BV_TEST_EXTRACT_TEXT", "1048576", 1);
  struct Case {
    const char* extension;
    std::uint64_t marks;
    bool refused;
  };
  for (const Case c : {Case{"pdf", 1'000'000, true}, Case{"pdf", 4'096, false}, Case{"csv", 300'000, true},
                       Case{"csv", 200'000, false}, Case{"xlsx", 300'000, true}}) {
    ::setenv("BV_TEST_EXTRACT_MARKS", std::to_string(c.marks).c_str(), 1);
    reset_peak();
    const Resident before = resident();
    const ExtractResult r = extract_bytes_with_limits(testing::bytes_of(pdf), c.extension, ExtractLimits{kIndexMaxBytes, 60s});
    const Resident after = resident();
    if (c.refused) {
      ASSERT_FALSE(r) << c.extension << " " << c.marks << " marks";
      EXPECT_EQ(r.error().display(), "the file could not be parsed: the extractor answered more than the file holds")
          << c.extension << " " << c.marks;
      // The reply (a megabyte of text, 28 bytes a mark) is held, its body
      // once more as it is taken apart; no mark is built from it.
      ASSERT_GT(before.now, 0);
      EXPECT_LT(after.peak - before.now, static_cast<std::int64_t>(2 * (1 + 28 * c.marks / 1'000'000) + 16) << 20)
          << c.extension << " " << c.marks << " marks: " << ((after.peak - before.now) >> 20) << " MiB";
    } else {
      ASSERT_TRUE(r) << c.extension << " " << c.marks << ": " << r.error().display();
      EXPECT_EQ(r->marks.size(), c.marks);
      EXPECT_EQ(r->text.size(), 1u << 20);
    }
  }
}

// An accepted reply is held once: its text is the reply's own buffer, not a
// copy of the reply's body and another of the text.
TEST(ExtractReplyBounds, AnAcceptedReplyIsHeldOnce) {
  const std::string pdf = testing::linearized_three_pages(5'000'000);
  const HelperForTest helper(testing::test_worker());
  constexpr std::int64_t kText = 30LL << 20;
  ::setenv("BV_TEST_EXTRACT_TEXT", std::to_string(kText).c_str(), 1);
  ::setenv("BV_TEST_EXTRACT_MARKS", "3", 1);
  reset_peak();
  const Resident before = resident();
  const ExtractResult r = extract_bytes_with_limits(testing::bytes_of(pdf), "pdf", ExtractLimits{kIndexMaxBytes, 60s});
  const Resident after = resident();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text.size(), static_cast<std::size_t>(kText));
  EXPECT_EQ(r->marks.size(), 3u);
  ASSERT_GT(before.now, 0);
  EXPECT_LT(after.peak - before.now, kText + (8LL << 20)) << ((after.peak - before.now) >> 20) << " MiB";
}

// A helper's marks lie in its text, in order, and each label fits the text
// it labels: at most 256 bytes, and at most 64 bytes longer than the text from
// its mark to the next (or to the end). Three marks over 1,000 bytes of text.
TEST(ExtractReplyBounds, EachLabelFitsTheTextItLabels) {
  const std::string pdf = testing::linearized_three_pages(3);
  const HelperForTest helper(testing::test_worker());
  ::setenv("BV_TEST_EXTRACT_TEXT", "1000", 1);
  ::setenv("BV_TEST_EXTRACT_MARKS", "3", 1);
  const std::string past = "the file could not be parsed: the extractor answered more than the file holds";
  const std::string malformed = "the file could not be parsed: extractor thread panicked";
  struct Case {
    const char* what;
    std::uint64_t label;
    const char* offsets;  // first, step
    std::string refused;  // empty when the reply is taken
  };
  for (const Case& c : {Case{"256 bytes over 300 each", 256, "0,300", ""},
                        Case{"257 bytes over 300 each", 257, "0,300", past},
                        Case{"164 bytes over 100 each", 164, "0,100", ""},
                        Case{"165 bytes over 100 each", 165, "0,100", past},
                        Case{"64 bytes at the text's end", 64, "1000,0", ""},
                        Case{"65 bytes at the text's end", 65, "1000,0", past},
                        Case{"marks out of order", 10, "200,-100", malformed},
                        Case{"a mark past the text", 10, "0,600", past}}) {
    ::setenv("BV_TEST_EXTRACT_LABEL", std::to_string(c.label).c_str(), 1);
    ::setenv("BV_TEST_EXTRACT_OFFSETS", c.offsets, 1);
    const ExtractResult r = extract_bytes_with_limits(bytes_of(pdf), "pdf", ExtractLimits{kIndexMaxBytes, 60s});
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      ASSERT_EQ(r->marks.size(), 3u) << c.what;
      EXPECT_EQ(r->marks[2].label, std::string(c.label, 'l')) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().display(), c.refused) << c.what;
    }
  }
}

// An error may name a sheet, of any length: the helper's message is cut at
// a character's end to 1 KiB.
TEST(ExtractReplyBounds, AnErrorNamingALongSheetIsCut) {
  const std::vector<std::uint8_t> file = testing::office_fixture("long_sheet_name_no_part.xlsx");
  const ExtractResult whole = extract_in_process(file, "xlsx");
  ASSERT_FALSE(whole);
  ASSERT_GT(whole.error().message.size(), 8192u);
  const ExtractResult r = extract_bytes_with_limits(file, "xlsx", ExtractLimits{kIndexMaxBytes, 60s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExtractError::Kind::Parse);
  // "sheet '" and two-byte characters: the cut falls a byte short.
  EXPECT_EQ(r.error().message.size(), kMaxErrorMessageBytes - 1) << r.error().message;
  EXPECT_TRUE(whole.error().message.starts_with(r.error().message));
  EXPECT_TRUE(r.error().message.starts_with("sheet '\xC3\x9C\xC3\x9C"));
}

// A workbook whose one sheet is named with 8 KiB, over 15,000 one-cell rows:
// every row's mark names its sheet, so a 79 KB file answered 117 MiB of
// labels over 90 KB of text. It costs the program and the helper no more
// than the same rows under an ordinary name, and its reader run in this
// process stays within the 64 MiB the fuzzing harness allows an input.
TEST(ExtractReplyBounds, ALongSheetNameCostsNoMoreThanAnOrdinaryOne) {
  struct Cost {
    std::int64_t program = 0;
    std::int64_t helper = 0;
    std::int64_t in_process = 0;
    std::size_t marks = 0;
  };
  const auto cost = [](std::string_view name) {
    const std::vector<std::uint8_t> file = testing::office_fixture(name);
    Cost c;
    reset_peak();
    const Resident before = resident();
    const ExtractResult r = extract_bytes_with_limits(file, "xlsx", ExtractLimits{kIndexMaxBytes, 60s});
    const Resident after = resident();
    EXPECT_TRUE(r) << name << ": " << r.error().display();
    EXPECT_GT(before.now, 0) << name;
    c.program = after.peak - before.now;
    c.marks = r ? r->marks.size() : 0;
    const testing::HelperRead helper = testing::read_in_helper(file, "xlsx");
    EXPECT_TRUE(helper.text) << name << ": " << helper.text.error();
    EXPECT_GT(helper.peak_bytes, 0u) << name;
    c.helper = static_cast<std::int64_t>(helper.peak_bytes);
    c.in_process = testing::peak_growth_in_child([&] { return extract_xlsx(file).has_value(); });
    EXPECT_GE(c.in_process, 0) << name;
    return c;
  };
  const Cost ordinary = cost("short_sheet_name.xlsx");
  const Cost long_name = cost("long_sheet_name.xlsx");
  EXPECT_EQ(ordinary.marks, 15'000u);
  EXPECT_EQ(long_name.marks, 15'000u);
  EXPECT_LT(long_name.program - ordinary.program, 64LL << 20) << ((long_name.program - ordinary.program) >> 20) << " MiB";
  EXPECT_LT(long_name.helper - ordinary.helper, 64LL << 20) << ((long_name.helper - ordinary.helper) >> 20) << " MiB";
  EXPECT_LT(long_name.in_process, 64LL << 20) << (long_name.in_process >> 20) << " MiB";
}

// Small workbooks, documents and web pages whose parts inflate to millions of
// small items that carry little or no text (cells, shared strings, table
// rows): each reads to its text, and costs the program, the helper and its
// reader run in this process no more than 64 MiB over an ordinary file of its
// kind, the bytes its parts inflate to and what its reply carries.
TEST(ExtractReplyBounds, ManySmallItemsCostNoMoreThanTheTextTheyCarry) {
  struct Case {
    const char* file;
    const char* extension;
    const char* ordinary;
    std::int64_t inflated;  // the bytes its parts inflate to, which any file of that size costs
    std::function<void(const ExtractedText&)> check;
  };
  const auto one_record = [](std::string text) {
    return [text](const ExtractedText& r) {
      EXPECT_EQ(r.text, text);
      ASSERT_EQ(r.marks.size(), 1u);
      EXPECT_EQ(r.marks[0], (SectionMark{"sheet Sheet1, row 2", 0}));
    };
  };
  const auto unmarked = [](std::string text) {
    return [text](const ExtractedText& r) {
      EXPECT_EQ(r.text.size(), text.size());
      EXPECT_TRUE(r.text == text) << r.text.substr(0, 40);
      EXPECT_TRUE(r.marks.empty()) << r.marks.size();
    };
  };
  std::string one_cell_rows;
  for (int k = 0; k < 1'000'000; ++k) one_cell_rows += "v\n\n";
  const Case cases[] = {
      {"cells_in_one_column.xlsx", "xlsx", "short_sheet_name.xlsx", 44LL << 20, one_record("Item: 1\n\n")},
      {"empty_shared_strings.xlsx", "xlsx", "short_sheet_name.xlsx", 30LL << 20, one_record("Item: x\n\n")},
      {"cells_in_one_row.docx", "docx", "report.docx", 44LL << 20, unmarked("word\n\n")},
      {"one_cell_rows.docx", "docx", "report.docx", 46LL << 20, unmarked(one_cell_rows)},
      {"cells_in_one_row.html", "html", "short_table.html", 14LL << 20, unmarked("word\n\n")},
      {"one_cell_rows.html", "html", "short_table.html", 9LL << 20, unmarked(one_cell_rows)},
  };
  struct Cost {
    std::int64_t program = 0;
    std::int64_t helper = 0;
    std::int64_t in_process = 0;
    std::int64_t carried = 0;
  };
  const auto cost = [](const char* name, const char* extension, const std::function<void(const ExtractedText&)>& check) {
    const std::vector<std::uint8_t> file = testing::office_fixture(name);
    Cost c;
    {
      reset_peak();
      const Resident before = resident();
      const ExtractResult r = extract_bytes_with_limits(file, extension, ExtractLimits{kIndexMaxBytes, 120s});
      const Resident after = resident();
      EXPECT_GT(before.now, 0) << name;
      c.program = after.peak - before.now;
      EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
      if (r) {
        if (check) check(*r);
        c.carried = static_cast<std::int64_t>(r->text.size());
        for (const SectionMark& m : r->marks) c.carried += static_cast<std::int64_t>(m.label.size() + 16);
      }
    }
    const testing::HelperRead helper = testing::read_in_helper(file, extension);
    EXPECT_TRUE(helper.text) << name << ": " << (helper.text ? "" : helper.text.error());
    EXPECT_GT(helper.peak_bytes, 0u) << name;
    c.helper = static_cast<std::int64_t>(helper.peak_bytes);
    c.in_process = testing::peak_growth_in_child([&] { return extract_in_process(file, extension).has_value(); });
    EXPECT_GE(c.in_process, 0) << name;
    return c;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const Cost ordinary = cost(k.ordinary, k.extension, nullptr);
    const Cost c = cost(k.file, k.extension, k.check);
    const std::int64_t allowed = (64LL << 20) + k.inflated + c.carried;
    const auto mib = [](std::int64_t b) { return std::to_string(b >> 20) + " MiB"; };
    const std::string figures = "carried " + mib(c.carried) + ", program " + mib(c.program - ordinary.program) +
                                ", helper " + mib(c.helper - ordinary.helper) + ", in process " + mib(c.in_process);
    EXPECT_LT(c.program - ordinary.program, allowed) << figures;
    EXPECT_LT(c.helper - ordinary.helper, allowed) << figures;
    EXPECT_LT(c.in_process, allowed) << figures;
  }
}

// A one-page scan whose picture is a lossless RGB image, as a converter makes
// from a PNG: Flate with PNG row prediction, the first row a ramp and every
// other row "up" from it, so the file stays small.
std::string rgb_flate_page(std::uint32_t width, std::uint32_t height) {
  const std::size_t row = 1 + 3 * std::size_t{width};
  std::string first(row, '\0'), rest(row, '\0');
  for (std::size_t i = 1; i < row; ++i) first[i] = static_cast<char>(i % 251);
  rest[0] = 2;
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  std::string packed;
  std::array<char, 1 << 16> buf;
  for (std::uint32_t y = 0; y <= height; ++y) {
    const std::string& in = y == 0 ? first : rest;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = y == height ? 0 : static_cast<uInt>(in.size());
    const int flush = y == height ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      packed.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  const std::string w = std::to_string(width), h = std::to_string(height);
  const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q";
  return testing::pdf_of_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
           "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
       "<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
           " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 "
           "/Columns " + w + " >> /Length " + std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
      1);
}

// A page picture of the 40 megapixels the limits allow, RGB and lossless
// (a colour page scanned at 600 dpi), is read by the shipped helper within
// its data limit: the helper holds it once.
TEST(PictureReplies, AFortyMegapixelLosslessColourPageIsRead) {
  const HelperForTest helper(testing::shipped_worker());
  constexpr std::uint32_t kWidth = 8000, kHeight = 5000;
  const auto picture = read_image_with_limits(bytes_of(rgb_flate_page(kWidth, kHeight)), ExtractLimits{kIndexMaxBytes, 120s},
                                              ScanOptions{}, {false}, false, 0);
  ASSERT_TRUE(picture) << picture.error().display();
  ASSERT_TRUE(picture->has_value());
  const ScanEntry& e = **picture;
  ASSERT_EQ(e.kind, ScanEntry::Kind::Decoded) << e.reason;
  EXPECT_EQ(e.image.format, ScanImageFormat::Ppm);
  EXPECT_EQ(e.image.width, kWidth);
  EXPECT_EQ(e.image.height, kHeight);
  const std::string header = "P6\n8000 5000\n255\n";
  ASSERT_EQ(e.image.bytes.size(), header.size() + 3ULL * kWidth * kHeight);
  EXPECT_EQ(e.image.bytes.substr(0, header.size()), header);
  // The last row is the first, unpredicted.
  for (const std::size_t i : {std::size_t{0}, std::size_t{250}, std::size_t{3 * kWidth - 1}}) {
    EXPECT_EQ(static_cast<unsigned char>(e.image.bytes[header.size() + 3ULL * kWidth * (kHeight - 1) + i]), (i + 1) % 251)
        << i;
  }
}

// An accepted picture is held once in the program: the entry's bytes are the
// reply's own buffer, not a copy of it.
TEST(PictureReplies, AnAcceptedPictureIsHeldOnce) {
  const HelperForTest helper(testing::shipped_worker());
  const std::vector<std::uint8_t> pdf = bytes_of(rgb_flate_page(4000, 5000));
  constexpr std::int64_t kPicture = 3LL * 4000 * 5000;
  reset_peak();
  const Resident before = resident();
  const auto picture = read_image_with_limits(pdf, ExtractLimits{kIndexMaxBytes, 120s}, ScanOptions{}, {false}, false, 0);
  const Resident after = resident();
  ASSERT_TRUE(picture && *picture) << (picture ? "none" : picture.error().display());
  ASSERT_EQ((*picture)->kind, ScanEntry::Kind::Decoded) << (*picture)->reason;
  EXPECT_GT(static_cast<std::int64_t>((*picture)->image.bytes.size()), kPicture);
  ASSERT_GT(before.now, 0);
  EXPECT_LT(after.peak - before.now, kPicture + (8LL << 20)) << ((after.peak - before.now) >> 20) << " MiB";
}

// A helper answering 64 MiB to each of the other jobs: a plan, a picture, a
// page for recognition, a checked image and a page's layout are each refused
// from the reply's header, past what the file and the job's limits allow,
// and none of it is held; a reply within them is read.
TEST(JobReplyBounds, EachJobsReplyPastWhatItsFileAndLimitsAllowIsRefusedWithoutTheProgramGrowing) {
  const std::vector<std::uint8_t> pdf = bytes_of(testing::linearized_three_pages(3));
  const HelperForTest helper(testing::test_worker());
  const ExtractLimits limits{kIndexMaxBytes, 60s};
  const ScanOptions options{50, 50, 1'000'000};
  const std::string past = "the file could not be parsed: the extractor answered more than the file holds";
  const auto error_of = [](const auto& r) { return r ? std::string("answered") : r.error().display(); };
  using Job = std::function<std::string()>;
  const std::vector<std::pair<const char*, Job>> jobs = {
      {"pdf-plan", [&] { return error_of(extract_pdf_with_limits(pdf, limits, {}, options)); }},
      {"pdf-image", [&] { return error_of(read_image_with_limits(pdf, limits, options, {}, false, 0)); }},
      {"ocr-prepare", [&] { return error_of(prepare_ocr_image_with_limits(pdf, limits, 1'000'000, false, 0)); }},
      {"image-check", [&] { return error_of(load_image_checked_with_limits(pdf, limits, 1'000'000)); }},
      {"page-layout", [&] { return error_of(analyse_page_layout_with_limits(pdf, limits, 1'000'000)); }},
  };
  ::setenv("BV_TEST_REPLY_BYTES", std::to_string(64u << 20).c_str(), 1);
  for (const auto& [name, job] : jobs) {
    reset_peak();
    const Resident before = resident();
    EXPECT_EQ(job(), past) << name;
    const Resident after = resident();
    ASSERT_GT(before.now, 0);
    EXPECT_LT(after.peak - before.now, 16LL << 20) << name << ": " << ((after.peak - before.now) >> 20) << " MiB";
  }
  // Eight zero bytes are an empty plan.
  ::setenv("BV_TEST_REPLY_BYTES", "8", 1);
  const auto empty = extract_pdf_with_limits(pdf, limits, {}, options);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

// A helper answering a well-formed plan of entries by the million for a
// three-page file of 30 MB: the plan has no more entries than the pages the
// text read gave and the figures the file could hold, and one past that is
// refused before any entry is built, from its header when its size is past
// what those entries could take.
TEST(JobReplyBounds, APlanWithMoreEntriesThanTheFilesPagesAndFiguresIsRefusedWithoutTheProgramGrowing) {
  const HelperForTest helper(testing::test_worker());
  const ExtractLimits limits{kIndexMaxBytes, 60s};
  const std::vector<bool> three_pages = {true, false, true};
  struct Case {
    std::uint64_t entries;
    bool refused;
    std::int64_t growth;  // the most the program's peak may grow, in MiB
  };
  for (const Case c : {Case{2'000'000, true, 16}, Case{1'000'000, true, 26 + 16}, Case{400'000, false, -1}}) {
    std::vector<std::uint8_t> file(30'000'000, 0);
    ::setenv("BV_TEST_PLAN_ENTRIES", std::to_string(c.entries).c_str(), 1);
    reset_peak();
    const Resident before = resident();
    const auto plan = extract_pdf_with_limits(std::move(file), limits, three_pages, ScanOptions{});
    const Resident after = resident();
    if (c.refused) {
      ASSERT_FALSE(plan) << c.entries << " entries accepted";
      EXPECT_EQ(plan.error().display(), "the file could not be parsed: the extractor answered more than the file holds")
          << c.entries;
      ASSERT_GT(before.now, 0);
      EXPECT_LT(after.peak - before.now, c.growth << 20)
          << c.entries << " entries: " << ((after.peak - before.now) >> 20) << " MiB";
    } else {
      ASSERT_TRUE(plan) << c.entries << ": " << plan.error().display();
      EXPECT_EQ(plan->size(), c.entries);
    }
  }
}

// A valid workbook's text may be far more than deflate could give from its
// size (a shared string in every row): within the cap on extracted text it
// is read whole.
TEST(ExtractReplyBounds, AWorkbookRepeatingALongSharedStringReadsWhole) {
  const std::vector<std::uint8_t> bytes = testing::office_fixture("repeated_string.xlsx");
  const std::size_t size = bytes.size();
  const ExtractResult r = extract_bytes_with_limits(bytes, "xlsx", ExtractLimits{kIndexMaxBytes, 120s});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GT(r->text.size(), 1032 * size);
  EXPECT_LT(r->text.size(), kExtractedTextMaxBytes);
  EXPECT_EQ(r->text.find("Note: " + std::string(30000, 'z') + "\n"), 0u);
  EXPECT_EQ(r->marks.size(), 1500u);
}

// Rows of a spreadsheet export: the helper holds the file, its text and the reply.
std::string large_csv(std::size_t bytes) {
  std::string csv = "region,product,quarter,units,revenue\n";
  for (std::size_t k = 0; csv.size() < bytes; ++k) {
    csv += "north-" + std::to_string(k % 17) + ",widget " + std::to_string(k % 101) + ",Q" + std::to_string(k % 4 + 1) +
           "," + std::to_string(k % 997) + "," + std::to_string(k * 7 % 100000) + ".25\n";
  }
  return csv;
}

TEST(ExtractMemoryLimit, AFilePastTheHelpersDataLimitIsTooLargeToReadSafelyAndTheNextFileReads) {
  if (!worker_address_space_limited()) GTEST_SKIP() << "sanitizer builds run the helper without its memory limits";
  const std::string big = large_csv(8u << 20);
  const std::string small = large_csv(4096);
  const ExtractLimits limits{kIndexMaxBytes, 60s};
  {
    // Room for the helper and a small file, not for an 8 MiB one with its text.
    WorkerSettings tight = testing::shipped_worker();
    tight.data_limit = 48u << 20;
    const HelperForTest helper(tight);
    const ExtractResult refused = extract_bytes_with_limits(testing::bytes_of(big), "csv", limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ExtractError::Kind::MemoryLimit);
    EXPECT_EQ(refused.error().display(), "the file is too large to read safely");
    const ExtractResult next = extract_bytes_with_limits(testing::bytes_of(small), "csv", limits);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_NE(next->text.find("widget 3"), std::string::npos);
  }
  // Under the shipped limit the same file reads.
  const ExtractResult read = extract_bytes_with_limits(testing::bytes_of(big), "csv", limits);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_NE(read->text.find("widget 100"), std::string::npos);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
