// Gitignore patterns compiled to a token list and matched as a set of live
// states (no backtracking), and the per-directory chain of ignore files.
#include "folder-index/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fd.hpp"

namespace bv::folder_index {

namespace {

// git strips trailing spaces unless the last one is escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  // Remembers where the current run of unescaped spaces began and forgets it at the next other
  // character, so only a run that reaches the end is cut: "a b  " becomes "a b".
  std::size_t keep = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= line.size()) return line;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  if (last_space != std::string_view::npos) keep = last_space;
  return line.substr(0, keep);
}

// Plain ASCII comparisons, so the locale has no say. `known` separates "not a member" from "no
// such class name"; the latter makes parse_class reject the whole pattern.
bool named_class_member(std::string_view name, unsigned char c, bool& known) {
  known = true;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c <= 0x7e;
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !(upper || lower || digit);
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  known = false;
  return false;
}

// Parses a bracket expression starting just after "["; on success returns the
// index just past the closing "]". Follows git's wildmatch: "!" or "^"
// negates, a "]" first is literal, ranges, escapes and "[:name:]" classes.
std::optional<std::size_t> parse_class(std::string_view p, std::size_t i, IgnorePattern::CharClass& out) {
  if (i >= p.size()) return std::nullopt;
  // Only the flag is set here; compile flips the table once all members are in.
  if (p[i] == '!' || p[i] == '^') {
    out.negated = true;
    ++i;
  }
  int prev = -1;  // the previous single character, for ranges
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    char c = p[i];
    if (c == ']' && !first) return i + 1;
    first = false;
    if (c == '\\') {
      if (++i >= p.size()) return std::nullopt;
      out.member[static_cast<unsigned char>(p[i])] = true;
      prev = static_cast<unsigned char>(p[i]);
      ++i;
    } else if (c == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      // The low end is already a member, so "a-c" adds the rest, and a reversed range such as
      // "z-a" adds nothing. A "-" with no single character before it, or right before the closing
      // "]", goes to the last branch as a literal.
      ++i;
      if (p[i] == '\\' && ++i >= p.size()) return std::nullopt;
      const int hi = static_cast<unsigned char>(p[i]);
      for (int ch = prev; ch <= hi; ++ch) out.member[ch] = true;
      // A finished range cannot start another: in "[a-c-e]" the second "-" is an ordinary member.
      prev = -1;
      ++i;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t start = i + 2;
      std::size_t end = start;
      while (end < p.size() && p[end] != ']') ++end;
      if (end >= p.size()) return std::nullopt;
      // For "[:]" the colon before `end` is the opening one; without the first test the name
      // length below would wrap around.
      if (end == start || p[end - 1] != ':') {
        // No ":]": the "[" is an ordinary member.
        out.member[static_cast<unsigned char>('[')] = true;
        prev = '[';
        ++i;
        continue;
      }
      const std::string_view name = p.substr(start, end - 1 - start);
      for (int ch = 0; ch < 256; ++ch) {
        bool known = false;
        if (named_class_member(name, static_cast<unsigned char>(ch), known)) out.member[ch] = true;
        if (!known) return std::nullopt;
      }
      prev = -1;
      i = end + 1;
    } else {
      out.member[static_cast<unsigned char>(c)] = true;
      prev = static_cast<unsigned char>(c);
      ++i;
    }
  }
}

}  // namespace

std::optional<IgnorePattern> IgnorePattern::compile(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Tested on the raw first character, as "!" is below, so "\#a" and "\!a" get through to the
  // token loop and become literals.
  if (line.empty() || line.front() == '#') return std::nullopt;
  line = trim_trailing_spaces(line);
  if (line.empty()) return std::nullopt;

  IgnorePattern out;
  if (line.front() == '!') {
    out.negated_ = true;
    line.remove_prefix(1);
  }
  // Taken off before the search for "/" below, so "build/" still matches by name at any depth,
  // while "/build" and "a/b" are tied to the ignore file's directory.
  if (!line.empty() && line.back() == '/') {
    out.dir_only_ = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  out.anchored_ = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);

  const std::string_view p = line;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;  // can never match, as in git
      out.tokens_.push_back({Token::Literal, p[i + 1]});
      i += 2;
    } else if (c == '?') {
      out.tokens_.push_back({Token::AnyOne});
      ++i;
    } else if (c == '[') {
      CharClass cls;
      const auto end = parse_class(p, i + 1, cls);
      if (!end) return std::nullopt;
      if (cls.negated) {
        for (bool& m : cls.member) m = !m;
      }
      // Must come after the flip: "[!a]" would otherwise match "/" and cross into another
      // directory.
      cls.member[static_cast<unsigned char>('/')] = false;
      out.classes_.push_back(cls);
      out.tokens_.push_back({Token::Class, 0, out.classes_.size() - 1});
      i = *end;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      // Two or more stars span directories only when they fill a whole component; in "a**b" they
      // act as a single star that stops at "/".
      const bool run = j - i >= 2;
      const bool after_boundary = i == 0 || p[i - 1] == '/';
      const bool slash_next = j < p.size() && p[j] == '/';
      const bool escaped_slash_next = j + 1 < p.size() && p[j] == '\\' && p[j + 1] == '/';
      if (run && after_boundary && (slash_next || escaped_slash_next)) {
        out.tokens_.push_back({Token::OptDirs});
        j += slash_next ? 1 : 2;
      } else if (run && after_boundary && j == p.size()) {
        out.tokens_.push_back({Token::AnyRun});
      } else if (out.tokens_.empty() || out.tokens_.back().kind != Token::Star) {
        out.tokens_.push_back({Token::Star});
      }
      i = j;
    } else {
      out.tokens_.push_back({Token::Literal, c});
      ++i;
    }
  }
  return out;
}

bool IgnorePattern::matches(std::string_view path, bool is_dir) const {
  if (dir_only_ && !is_dir) return false;
  if (!anchored_) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  return match_tokens(path);
}

// Reads the text once, moving all live states together; the match must cover the whole text. For
// "*.o" on "a.o", states 0 and 1 are live at the start and after "a", "." adds state 2, and "o"
// reaches state 3, the end.
bool IgnorePattern::match_tokens(std::string_view text) const {
  const std::size_t m = tokens_.size();
  // live[i]: the tokens before i have matched the text read so far.
  // inside[i]: an OptDirs token at i is part-way through a directory name.
  // Four rows of state flags in one scratch buffer per thread: matching runs
  // for every entry of a walk and should not allocate.
  static thread_local std::vector<char> scratch;
  // Clears the flags left by the previous match; the buffer's capacity is reused.
  scratch.assign(4 * (m + 1), 0);
  char* live = scratch.data();
  char* next = live + (m + 1);
  char* inside = next + (m + 1);
  char* next_inside = inside + (m + 1);
  const auto close = [&](char* states) {
    // Lets tokens that may match nothing be skipped. Ascending order carries a state through
    // several such tokens in one pass.
    for (std::size_t i = 0; i < m; ++i) {
      if (!states[i]) continue;
      const auto k = tokens_[i].kind;
      if (k == Token::Star || k == Token::AnyRun || k == Token::OptDirs) states[i + 1] = 1;
    }
  };
  live[0] = 1;
  close(live);
  for (const char c : text) {
    std::fill(next, next + m + 1, 0);
    std::fill(next_inside, next_inside + m + 1, 0);
    bool alive = false;
    for (std::size_t i = 0; i < m; ++i) {
      const Token& t = tokens_[i];
      // Stays inside across "/" as well, so one token can span several directories; each "/" also
      // offers the next token a start.
      if (inside[i]) {
        next_inside[i] = 1;
        if (c == '/') next[i + 1] = 1;
        alive = true;
      }
      if (!live[i]) continue;
      switch (t.kind) {
        case Token::Literal:
          if (c == t.ch) next[i + 1] = alive = 1;
          break;
        case Token::AnyOne:
          if (c != '/') next[i + 1] = alive = 1;
          break;
        case Token::Class:
          if (classes_[t.class_index].member[static_cast<unsigned char>(c)]) next[i + 1] = alive = 1;
          break;
        case Token::Star:
          if (c != '/') next[i] = alive = 1;
          break;
        case Token::AnyRun:
          next[i] = alive = 1;
          break;
        case Token::OptDirs:
          next_inside[i] = alive = 1;
          if (c == '/') next[i + 1] = 1;
          break;
      }
    }
    if (!alive) return false;
    close(next);
    std::swap(live, next);
    std::swap(inside, next_inside);
  }
  return live[m] != 0;
}

// Patterns copy the characters they need, so `contents` may go once this returns.
IgnoreFile::IgnoreFile(std::string base, std::string_view contents) : base_(std::move(base)) {
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  while (!contents.empty()) {
    const std::size_t nl = contents.find('\n');
    const std::string_view line = contents.substr(0, nl);
    if (auto p = IgnorePattern::compile(line)) patterns_.push_back(std::move(*p));
    if (nl == std::string_view::npos) break;
    contents.remove_prefix(nl + 1);
  }
}

IgnoreVerdict IgnoreFile::verdict(std::string_view rel, bool is_dir) const {
  if (!base_.empty()) {
    // The "/" test keeps base "src" from claiming "src2/a"; the size test makes that index valid.
    if (rel.size() <= base_.size() || !rel.starts_with(base_) || rel[base_.size()] != '/') return IgnoreVerdict::None;
    rel.remove_prefix(base_.size() + 1);
  }
  // Searching from the end makes the first hit the last matching pattern.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->matches(rel, is_dir)) return it->negated() ? IgnoreVerdict::Keep : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

std::vector<IgnoreFile> read_ignore_files(int dir_fd, const std::string& base) {
  std::vector<IgnoreFile> files;
  for (const std::string_view name : kIgnoreFileNames) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO without a
    // writer from blocking it.
    const Fd fd(::openat(dir_fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string contents;
    if (!read_up_to(fd.get(), kIgnoreFileReadLimit, contents)) continue;
    IgnoreFile file(base, contents);
    if (!file.empty()) files.push_back(std::move(file));
  }
  return files;
}

void IgnoreChain::push(std::vector<IgnoreFile> files) {
  for (IgnoreFile& f : files) files_.push_back(std::move(f));
  // Recorded even when the directory has no ignore files, so each push has its own pop.
  // Directories with 2, 0 and 1 files give levels 2, 2, 3.
  levels_.push_back(files_.size());
}

void IgnoreChain::pop() {
  if (levels_.empty()) return;
  levels_.pop_back();
  // Cuts back to the parent's end. resize needs IgnoreFile's default constructor even though it
  // only shrinks here.
  files_.resize(levels_.empty() ? 0 : levels_.back());
}

// Judges `rel` alone: "build/" does not match "build/a", so a caller must also ask about each
// directory on the way. Keep and None both just move on to the next file.
bool IgnoreChain::ignored(std::string_view rel, bool is_dir) const {
  for (const IgnoreFile& f : files_) {
    if (f.verdict(rel, is_dir) == IgnoreVerdict::Ignore) return true;
  }
  return false;
}

}  // namespace bv::folder_index
