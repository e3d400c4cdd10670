#pragma once
// The ignore files of a kept folder (".gitignore" and ".ignore", gitignore
// syntax, case-sensitive). Each file's patterns are relative to its own
// directory; a path is ignored when the ignore file of any directory from the
// kept root down to its own says so, and a negated pattern re-includes only
// within its own file.
//
// Matching runs over a compiled pattern as a set of live states, so its cost
// is bounded by pattern length times path length whatever the stars.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::folder_index {

// The names of a directory's ignore files, read in this order.
inline constexpr std::string_view kIgnoreFileNames[] = {".gitignore", ".ignore"};

// Ignore files beyond this many bytes are read only up to it.
inline constexpr std::size_t kIgnoreFileReadLimit = 1 << 20;

class IgnorePattern {
 public:
  // One line of an ignore file; none for blank lines, comments and patterns
  // that can never match (a trailing lone backslash, an unclosed "[").
  static std::optional<IgnorePattern> compile(std::string_view line);

  // path: relative to the ignore file's directory, components joined by "/".
  bool matches(std::string_view path, bool is_dir) const;
  bool negated() const { return negated_; }

  struct Token {
    enum Kind : unsigned char { Literal, AnyOne, Class, Star, AnyRun, OptDirs } kind;
    char ch = 0;            // Literal
    std::size_t class_index = 0;  // Class
  };
  struct CharClass {
    bool negated = false;
    bool member[256] = {};
  };

 private:
  bool match_tokens(std::string_view text) const;

  std::vector<Token> tokens_;
  std::vector<CharClass> classes_;
  bool negated_ = false;
  bool dir_only_ = false;
  bool anchored_ = false;  // matched against the whole path, not the last name
};

enum class IgnoreVerdict { None, Ignore, Keep };

// The patterns of one ignore file.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // base: the file's directory relative to the kept root ("" at the root).
  IgnoreFile(std::string base, std::string_view contents);

  // rel: the path relative to the kept root; it must lie below base.
  // The last pattern that matches decides.
  IgnoreVerdict verdict(std::string_view rel, bool is_dir) const;
  const std::string& base() const { return base_; }
  bool empty() const { return patterns_.empty(); }

 private:
  std::string base_;
  std::vector<IgnorePattern> patterns_;
};

// Reads a directory's ignore files through its open descriptor; missing or
// unreadable files are left out silently. Empty files are not kept.
std::vector<IgnoreFile> read_ignore_files(int dir_fd, const std::string& base);

// The ignore files that apply inside one directory: its own and those of every
// directory above it up to the kept root.
class IgnoreChain {
 public:
  void push(std::vector<IgnoreFile> files);  // entering a directory
  void pop();                                // leaving it

  // rel: relative to the kept root.
  bool ignored(std::string_view rel, bool is_dir) const;

 private:
  std::vector<std::size_t> levels_;  // end of each directory's files in files_
  std::vector<IgnoreFile> files_;
};

}  // namespace bv::folder_index
