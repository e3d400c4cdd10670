/*
 * Feeds small in-memory byte strings to extract_session_file and checks the text or the error that
 * comes back. The cases pin down how the content signature, the size limit and the file name
 * interact: a recognised signature outranks the extension, and the extension matters for bytes
 * without one. Most inputs are built inline, so a case shows exactly which bytes lead to its
 * answer. The string form of the error codes is checked separately at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc-extract/extract.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::bytes_of;

std::expected<SessionFileText, SessionFileError> read(const std::string& bytes, std::string_view name) {
  return extract_session_file(bytes_of(bytes), name);
}

// Extensions match without regard to case, and the text comes back untouched: the two leading
// spaces and the final newline survive. Plain text has no pages, so both counts stay unset.
TEST(SessionFile, PlainTextInAnyCase) {
  for (const char* name : {"notes.md", "notes.MD", "cv.Markdown", "job.TXT"}) {
    const auto r = read("  Senior engineer\nRust, C++\n", name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->text, "  Senior engineer\nRust, C++\n");
    EXPECT_FALSE(r->pages_total.has_value());
    EXPECT_FALSE(r->pages_used.has_value());
  }
}

TEST(SessionFile, RefusalsInOrder) {
  const std::string zip_deck = std::string("PK\x03\x04", 4) + std::string(40, '\0') + "ppt/presentation.xml";
  // 4 signature bytes plus 12 fillers make exactly 16 bytes. Alone they are an unsupported zip;
  // with word/document.xml appended, the marker starts at offset 16 and the bytes count as a Word
  // package, which then fails to open as Unreadable.
  const std::string zip_short = std::string("PK\x03\x04", 4) + std::string(12, 'x');
  // Several rows use cv.txt, a name that is accepted for text, so the refusal must come from the
  // content. The explicit length 6 keeps the bytes after the embedded NUL, where a plain C string
  // would end at "hel". A lone E9 byte is incomplete UTF-8, and E3 80 80 is the ideographic space,
  // so blank covers more than ASCII whitespace.
  const std::vector<std::tuple<const char*, std::string, std::string, SessionFileError>> cases = {
      {"empty", "", "cv.txt", SessionFileError::Empty},
      {"over_the_limit", std::string(kSessionFileMaxBytes + 1, 'a'), "cv.txt", SessionFileError::TooLarge},
      {"compound_document", std::string("\xD0\xCF\x11\xE0", 4) + "rest", "cv.txt", SessionFileError::OldWordFormat},
      {"zip_without_word_part", zip_deck, "deck.docx", SessionFileError::UnsupportedType},
      {"zip_of_16_bytes", zip_short + "word/document.xml", "cv.docx", SessionFileError::Unreadable},
      {"zip_of_16_bytes_exactly", zip_short, "cv.docx", SessionFileError::UnsupportedType},
      {"unknown_name", "hello", "cv.rtf", SessionFileError::UnsupportedType},
      {"no_extension", "hello", "README", SessionFileError::UnsupportedType},
      {"nul_byte", std::string("hel\0lo", 6), "cv.txt", SessionFileError::UnsupportedType},
      {"invalid_utf8", "caf\xE9", "cv.md", SessionFileError::UnsupportedType},
      {"blank", " \n\t\xE3\x80\x80 ", "cv.txt", SessionFileError::Empty},
  };
  for (const auto& [label, bytes, name, error] : cases) {
    const auto r = read(bytes, name);
    // Asking an expected for its error while it holds a value is undefined, so this assertion has
    // to stop the test first.
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), error) << label;
  }
  // The limit is inclusive: exactly kSessionFileMaxBytes passes, while one byte more is refused
  // above.
  EXPECT_TRUE(read(std::string(kSessionFileMaxBytes, 'a'), "big.txt"));
}

TEST(SessionFile, MagicBytesDecideBeforeTheName) {
  // A PDF or a Word package goes to its extractor whatever its name says;
  // these bytes hold no document, so both answer as unreadable.
  EXPECT_EQ(read("%PDF-1.7\n...", "cv.docx").error(), SessionFileError::Unreadable);
  EXPECT_EQ(read("%PDF-1.7\n...", "notes.txt").error(), SessionFileError::Unreadable);
  const std::string docx = std::string("PK\x03\x04", 4) + std::string(30, '\0') + "word/document.xml";
  EXPECT_EQ(read(docx, "notes.md").error(), SessionFileError::Unreadable);
  // Too short for the signature: decided by the name.
  EXPECT_TRUE(read("%PDF", "a.txt"));
}

// Callers see these codes as exact strings, so a renamed code fails here even if the enum is
// unchanged.
TEST(SessionFile, ErrorCodes) {
  EXPECT_EQ(session_file_error_code(SessionFileError::UnsupportedType), "session_files.unsupported_type");
  EXPECT_EQ(session_file_error_code(SessionFileError::OldWordFormat), "session_files.old_word_format");
  EXPECT_EQ(session_file_error_code(SessionFileError::TooLarge), "session_files.too_large");
  EXPECT_EQ(session_file_error_code(SessionFileError::ScannedPdf), "session_files.scanned_pdf");
  EXPECT_EQ(session_file_error_code(SessionFileError::ReadTimeout), "session_files.read_timeout");
  EXPECT_EQ(session_file_error_code(SessionFileError::Unreadable), "session_files.unreadable");
  EXPECT_EQ(session_file_error_code(SessionFileError::Empty), "session_files.empty");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
