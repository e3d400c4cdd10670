#include "core-algo/quiz/session_files.hpp"

#include <vector>

#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"
#include "quiz/quiz_text.hpp"

namespace bv::core_algo {

std::optional<std::string> validate_session_files(std::span<const SessionFileView> files) {
  if (files.empty() || files.size() > kMaxSessionFiles) return std::to_string(kMaxSessionFiles) + " session files at most";
  for (const SessionFileView& file : files) {
    if (file.slot != 1 && file.slot != 2) return "a session file is slot 1 or 2";
    std::size_t label = utf8_char_count(trim_white_space(file.label));
    if (label < 1 || label > kMaxSessionFileLabelChars) return "a session file's label is 1 to 80 characters";
    // Counting stops early: only "more than the limit" matters.
    if (file.text.size() > kMaxSessionFileChars && utf8_char_count(file.text) > kMaxSessionFileChars)
      return "a session file is at most " + std::to_string(kMaxSessionFileChars) + " characters";
  }
  if (files.size() == 2 && files[0].slot == files[1].slot) return "two session files cannot share a slot";
  return std::nullopt;
}

bool looks_like_heading(std::string_view line) {
  std::string_view s = trim_white_space(line);
  if (s.empty() || is_markdown_heading(s)) return false;
  if (s.size() > 70 * 4 || utf8_char_count(s) > 70) return false;
  if (!is_letter_or_digit(decode_utf8(s, 0).cp)) return false;
  if (std::string_view(";?!,.").find(s.back()) != std::string_view::npos) return false;
  std::size_t words = quiz::word_count(s);
  return words >= 1 && words <= 8;
}

std::string mark_session_file_headings(std::string_view text) {
  std::vector<std::string_view> lines;
  quiz::for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 1);
  bool previous_heading_like = false;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    bool heading_like = looks_like_heading(lines[k]);
    bool opens = k == 0 || is_blank(lines[k - 1]) || previous_heading_like;
    if (heading_like && k + 1 < lines.size() && !is_blank(lines[k + 1]) && opens) out += "## ";
    out += lines[k];
    out += '\n';
    previous_heading_like = heading_like;
  }
  return out;
}

std::string join_with_newlines(std::span<const ExcerptPassage> passages, const ExcerptPassage& passage) {
  std::string out;
  std::size_t kept = 0;
  for (const ExcerptPassage& p : passages) {
    if (kept == 3) break;
    if (p.origin != "session_file" || p.context_header != passage.context_header) continue;
    if (kept++ > 0) out += '\n';
    out += trim_white_space(p.text);
  }
  return out;
}

}  // namespace bv::core_algo
