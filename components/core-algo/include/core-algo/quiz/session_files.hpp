#pragma once
// Checks of the session files a user hands over for one session, the
// heading marks that give their text a markdown-like outline, and the
// excerpt of one session-file section. Pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bv::core_algo {

inline constexpr std::size_t kMaxSessionFiles = 2;
inline constexpr std::size_t kMaxSessionFileLabelChars = 80;
inline constexpr std::size_t kMaxSessionFileChars = 120000;

// The fields of one session file that the checks read.
struct SessionFileView {
  std::uint8_t slot = 0;
  std::string_view label;
  std::string_view text;
};

// The first failed check as its fixed text, none when every file passes.
std::optional<std::string> validate_session_files(std::span<const SessionFileView> files);

// A short line that reads as a heading and is not one yet.
bool looks_like_heading(std::string_view line);
// Every line ended by "\n", heading-like lines with a next line and a blank
// or heading-like line before them prefixed with "## ".
std::string mark_session_file_headings(std::string_view text);

// The fields of one retrieved passage that the excerpt reads.
struct ExcerptPassage {
  std::string_view text;
  std::string_view context_header;
  std::string_view origin;
};

// The first three session-file passages of the given passage's section,
// trimmed and joined with "\n".
std::string join_with_newlines(std::span<const ExcerptPassage> passages, const ExcerptPassage& passage);

}  // namespace bv::core_algo
