/*
 * Checks the handling of the files a user attaches to a session: validation of slot, label and
 * size, the marking of plain lines as headings, and the joining of passages into an excerpt.
 * Validation returns the first problem as a message or nullopt, so the order of its checks is part
 * of what is tested. Heading marks depend on the test for a single line plus the lines around it.
 */
#include "core-algo/quiz/session_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

TEST(SessionFileChecks, MessagesInTheirOrder) {
  const std::string exact(120000, 'x');
  const std::string over = exact + "y";
  std::string wide;  // 120000 characters of two bytes each
  // The text is 240000 bytes but 120000 characters, so a limit counted in bytes would wrongly
  // refuse it.
  for (int i = 0; i < 120000; ++i) wide += "\u00e9";
  // The label is 84 characters with its spaces and passes because it is trimmed to 80 before the
  // length check.
  const std::string label80 = "  " + std::string(80, 'l') + "  ";
  const std::string label81(81, 'l');
  struct Case {
    const char* name;
    std::vector<SessionFileView> files;
    std::optional<std::string> want;
  };
  // Where a row breaks two rules, the expected message shows which check runs first. Three files
  // with slot 1 used twice report the count, and an oversized second file in a shared slot reports
  // the size. An empty list gets the same message as too many files.
  const std::vector<Case> cases = {
      {"empty list", {}, "2 session files at most"},
      {"three files", {{1, "a", ""}, {2, "b", ""}, {1, "c", ""}}, "2 session files at most"},
      {"slot 0", {{0, "CV", ""}}, "a session file is slot 1 or 2"},
      {"slot 3 before the shared slot", {{1, "CV", ""}, {3, "Job", ""}}, "a session file is slot 1 or 2"},
      {"blank label", {{1, "   ", "text"}}, "a session file's label is 1 to 80 characters"},
      {"81 characters", {{1, label81, ""}}, "a session file's label is 1 to 80 characters"},
      {"80 characters with spaces", {{1, label80, ""}}, std::nullopt},
      {"120000 characters", {{1, "CV", exact}}, std::nullopt},
      {"120000 two-byte characters", {{1, "CV", wide}}, std::nullopt},
      {"120001 characters", {{2, "CV", over}}, "a session file is at most 120000 characters"},
      {"size before the shared slot", {{1, "CV", ""}, {1, "Job", over}}, "a session file is at most 120000 characters"},
      {"shared slot", {{1, "CV", ""}, {1, "Job", ""}}, "two session files cannot share a slot"},
      {"two slots", {{2, "CV", "text"}, {1, "Job", ""}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_session_files(c.files), c.want) << c.name;
}

TEST(SessionFileHeadings, LooksLikeHeading) {
  struct Case {
    std::string line;
    bool want;
  };
  // Outer spaces are ignored. Eight words pass and nine fail, as do 70 and 71 letters. End
  // punctuation, list marks and an existing "#" rule a line out.
  const std::vector<Case> cases = {
      {"Experience", true},       {"  2019 - 2023 Acme Corp  ", true}, {"Skills.", false},
      {"Why me?", false},         {"## Skills", false},                {"#", false},
      {"- Skills", false},        {"one two three four five six seven eight", true},
      {"one two three four five six seven eight nine", false},         {"", false},
      {std::string(70, 'a'), true}, {std::string(71, 'a'), false},     {"\u00c9tudes", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_heading(c.line), c.want) << c.line;
}

TEST(SessionFileHeadings, MarksFollowTheNeighbourRules) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two lines", "Skills\nI write C++ and Rust daily.", "## Skills\nI write C++ and Rust daily.\n"},
      {"last line never marked", "Intro text here.\n\nSkills", "Intro text here.\n\nSkills\n"},
      {"heading before a blank line", "Skills\n\nC++ daily.", "Skills\n\nC++ daily.\n"},
      {"under prose", "I lead teams.\nSkills\nC++ daily.", "I lead teams.\nSkills\nC++ daily.\n"},
      {"under a blank line", "I lead teams.\n\nSkills\nC++ daily.", "I lead teams.\n\n## Skills\nC++ daily.\n"},
      {"under a heading-like line", "Experience\nAcme Corp\nBuilt things.",
       "## Experience\n## Acme Corp\nBuilt things.\n"},
      {"carriage returns dropped", "Skills\r\nC++ daily.\r\n", "## Skills\nC++ daily.\n"},
      {"already a heading", "## Skills\nC++ daily.", "## Skills\nC++ daily.\n"},
      {"empty", "", ""},
      {"blank only", "\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_session_file_headings(c.text), c.want) << c.name;
}

TEST(SessionFileExcerpt, FirstThreeOfTheSectionTrimmed) {
  // Passages are picked by the header and kind of the reference passage. "note" has the right
  // header but another kind and is skipped, so the first three are one, two and three, and the
  // later matches are cut.
  std::vector<ExcerptPassage> passages = {
      {" one ", "CV \u203A Skills", "session_file"}, {"other", "CV \u203A Work", "session_file"},
      {"note", "CV \u203A Skills", "local_folder"},  {"two\n", "CV \u203A Skills", "session_file"},
      {"three", "CV \u203A Skills", "session_file"}, {"four", "CV \u203A Skills", "session_file"},
      {"five", "CV \u203A Skills", "session_file"}};
  EXPECT_EQ(join_with_newlines(passages, passages[0]), "one\ntwo\nthree");
  EXPECT_EQ(join_with_newlines(passages, passages[1]), "other");
  // The reference passage serves for comparison and is not added itself, so an empty list gives an
  // empty string.
  EXPECT_EQ(join_with_newlines({}, passages[0]), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
