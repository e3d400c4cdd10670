// Whether a marker file still holds a version text: only the file's side is
// trimmed, of Unicode White_Space; anything unreadable differs.
#include <sys/stat.h>
#include <unistd.h>

#include "retrieval/kept_ocr.hpp"
#include "../support.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class FileTextDiffers : public ::testing::Test {
 protected:
  bool differs(std::string_view contents, std::string_view text) {
    std::ofstream(marker_, std::ios::binary | std::ios::trunc).write(contents.data(),
                                                                     static_cast<std::streamsize>(contents.size()));
    return file_text_differs(marker_, text);
  }
  TempDir dir_;
  fs::path marker_ = dir_ / "ocr-checked-version";
};

TEST_F(FileTextDiffers, WhiteSpaceAroundTheFileTextIsTrimmed) {
  struct Case {
    const char* name;
    std::string_view contents;
    std::string_view text;
    bool differs;
  };
  const Case cases[] = {
      {"exact", "0.11.1", "0.11.1", false},
      {"trailing line break", "0.11.1\n", "0.11.1", false},
      {"carriage return and line feed", "0.11.1\r\n", "0.11.1", false},
      {"spaces and tabs", " \t0.11.1 \t", "0.11.1", false},
      {"no-break spaces", "\u00a00.11.1\u00a0", "0.11.1", false},
      {"ideographic spaces", "\u30000.11.1\u3000\n", "0.11.1", false},
      {"next line and line separator", "\u00850.11.1\u2028", "0.11.1", false},
      {"empty file, empty text", "", "", false},
      {"white space only, empty text", " \n\u3000\t", "", false},
      {"another version", "0.11.0", "0.11.1", true},
      {"case counts", "0.11.1-RC", "0.11.1-rc", true},
      {"longer file text", "0.11.10", "0.11.1", true},
      {"white space inside", "0.11. 1", "0.11.1", true},
      {"the given text is not trimmed: leading", "0.11.1", " 0.11.1", true},
      {"the given text is not trimmed: trailing", "0.11.1\n", "0.11.1\n", true},
      {"a byte-order mark is not white space", "\ufeff0.11.1", "0.11.1", true},
      {"zero-width space is not white space", "\u200b0.11.1", "0.11.1", true},
      {"invalid UTF-8", "0.11.1\xff", "0.11.1", true},
      {"invalid UTF-8 in trimmed space", "\xc2 0.11.1", "0.11.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(differs(c.contents, c.text), c.differs) << c.name;
}

TEST_F(FileTextDiffers, AMarkerThatCannotBeReadDiffers) {
  EXPECT_TRUE(file_text_differs(marker_, "0.11.1")) << "missing";
  EXPECT_TRUE(file_text_differs(marker_, "")) << "missing, empty text";
  fs::create_directory(marker_);
  EXPECT_TRUE(file_text_differs(marker_, "")) << "a folder";
  fs::remove(marker_);
  EXPECT_FALSE(differs("0.11.1", "0.11.1"));
  EXPECT_TRUE(differs(std::string(2u << 20, ' ') + "0.11.1", "0.11.1")) << "too large to be a marker";
  if (::geteuid() != 0) {  // root reads any file
    EXPECT_FALSE(differs("0.11.1", "0.11.1"));
    ::chmod(marker_.c_str(), 0);
    EXPECT_TRUE(file_text_differs(marker_, "0.11.1")) << "no permission";
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
