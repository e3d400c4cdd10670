#include "core-algo/chunking/prose_chunker.hpp"

#include <algorithm>
#include <limits>

#include "base/sha256.hpp"
#include "chunking/prose_text.hpp"

namespace bv::core_algo {

namespace {

using prose_text::count_words;
using prose_text::trim;
using prose_text::trim_start;

struct Heading {
  std::string title;
  std::string line;
  int level = 0;
};

struct Block {
  enum class Kind { Heading, Code, Paragraph, PageBreak } kind;
  std::string text;  // Code and Paragraph text; the heading line for Heading
  Heading heading;
};

// --- Reading pages into blocks --------------------------------------------

class BlockReader {
 public:
  explicit BlockReader(std::vector<Block>& out) : out_(out) {}

  void read_page(std::string_view page) {
    std::size_t start = 0;
    while (start <= page.size()) {
      std::size_t lf = page.find('\n', start);
      std::string_view line;
      if (lf == std::string_view::npos) {
        line = page.substr(start);
        start = page.size() + 1;
      } else {
        line = page.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = lf + 1;
      }
      read_line(line);
    }
    flush_paragraph();
    if (fence_char_ != 0) {
      push_code();
      fence_char_ = 0;
    }
  }

 private:
  void read_line(std::string_view line) {
    std::string_view trimmed = trim_start(line);
    if (fence_char_ != 0) {
      fence_lines_.emplace_back(line);
      std::size_t n = trimmed.find_first_not_of(fence_char_);
      if (n == std::string_view::npos && trimmed.size() >= fence_run_) {
        push_code();
        fence_char_ = 0;
      }
      return;
    }
    if (trimmed.empty()) {
      flush_paragraph();
      return;
    }
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      flush_paragraph();
      fence_char_ = trimmed[0];
      fence_run_ = std::min(trimmed.find_first_not_of(fence_char_), trimmed.size());
      fence_lines_.emplace_back(line);
      return;
    }
    std::size_t marks = std::min(trimmed.find_first_not_of('#'), trimmed.size());
    if (marks >= 1 && marks <= 6 && (marks == trimmed.size() || trimmed[marks] == ' ')) {
      flush_paragraph();
      Block b{Block::Kind::Heading, {}, {}};
      b.heading.level = static_cast<int>(marks);
      b.heading.title = std::string(trim(trimmed.substr(marks)));
      b.heading.line = std::string(trim(trimmed));
      out_.push_back(std::move(b));
      return;
    }
    paragraph_lines_.emplace_back(line);
  }

  void flush_paragraph() {
    if (paragraph_lines_.empty()) return;
    std::string joined = join(paragraph_lines_, "\n");
    paragraph_lines_.clear();
    std::string_view t = trim(joined);
    if (!t.empty()) out_.push_back(Block{Block::Kind::Paragraph, std::string(t), {}});
  }

  void push_code() {
    out_.push_back(Block{Block::Kind::Code, join(fence_lines_, "\n"), {}});
    fence_lines_.clear();
  }

  static std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) s += sep;
      s += parts[i];
    }
    return s;
  }

  std::vector<Block>& out_;
  std::vector<std::string> paragraph_lines_;
  std::vector<std::string> fence_lines_;
  char fence_char_ = 0;
  std::size_t fence_run_ = 0;
};

// --- Packing blocks into chunks --------------------------------------------

struct CutChunk {
  std::string body;
  std::vector<std::string> path;
  std::string heading_text;
  std::size_t words = 0;
  std::size_t page_index = 0;
};

struct HeadingEntry {
  std::string title;
  int level;
  std::string line;
};

std::string join_blank(std::span<const std::string> parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s += "\n\n";
    s += parts[i];
  }
  return s;
}

class Packer {
 public:
  void run(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
      switch (b.kind) {
        case Block::Kind::Heading: on_heading(b.heading); break;
        case Block::Kind::Code: on_body(b.text); break;
        case Block::Kind::Paragraph:
          if (count_words(b.text) > CHUNK_TARGET_WORDS) {
            split_overlong(b.text);
          } else {
            on_body(b.text);
          }
          break;
        case Block::Kind::PageBreak:
          cut();
          if (oc_.parts.empty()) take_trail_as_heading_text();
          breaks_.push_back(cuts_.size());
          break;
      }
    }
    if (!oc_.parts.empty()) {
      CutChunk c;
      c.body = join_blank(oc_.parts);
      c.path = oc_.parts.size() > oc_.carried ? oc_.common_path : oc_.path;
      c.heading_text = oc_.heading_text;
      c.words = oc_.body_words;
      cuts_.push_back(std::move(c));
    }
    // A chunk cut at a page break belongs to the page before it.
    for (std::size_t i = 0; i < cuts_.size(); ++i) {
      cuts_[i].page_index =
          static_cast<std::size_t>(std::upper_bound(breaks_.begin(), breaks_.end(), i) - breaks_.begin());
    }
  }

  std::vector<CutChunk>& cuts() { return cuts_; }

 private:
  struct OpenChunk {
    std::vector<std::string> path;
    std::vector<std::string> common_path;
    std::vector<std::string> parts;
    std::string heading_text;
    std::size_t total_words = 0;
    std::size_t body_words = 0;
    std::size_t carried = 0;
  };

  std::vector<std::string> current_path() const {
    std::vector<std::string> p;
    p.reserve(stack_.size());
    for (const auto& h : stack_) p.push_back(h.title);
    return p;
  }

  std::string heading_trail() const {
    std::string s;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (i) s += "\n\n";
      s += stack_[i].line;
    }
    return s;
  }

  void take_trail_as_heading_text() {
    std::string trail = heading_trail();
    oc_.total_words = oc_.total_words - count_words(oc_.heading_text) + count_words(trail);
    oc_.heading_text = std::move(trail);
  }

  void cut() {
    if (oc_.parts.size() <= oc_.carried) return;
    std::vector<std::string> carried_lines(oc_.parts.end() - static_cast<std::ptrdiff_t>(oc_.carried), oc_.parts.end());
    oc_.parts.resize(oc_.parts.size() - oc_.carried);
    CutChunk c;
    c.body = join_blank(oc_.parts);
    c.path = oc_.common_path;
    c.heading_text = oc_.heading_text;
    c.words = oc_.body_words;
    cuts_.push_back(std::move(c));

    std::size_t words = 0;
    for (const auto& l : carried_lines) words += count_words(l);
    oc_.common_path = oc_.path;
    oc_.carried = carried_lines.size();
    oc_.parts = std::move(carried_lines);
    oc_.total_words = words;
    oc_.body_words = 0;
    oc_.heading_text.clear();
  }

  void add_part(const std::string& text, const std::vector<std::string>& path) {
    if (oc_.carried >= oc_.parts.size()) {
      oc_.common_path = path;
    } else {
      oc_.common_path = common_heading_prefix(oc_.common_path, path);
    }
    std::size_t w = count_words(text);
    oc_.parts.push_back(text);
    oc_.total_words += w;
    oc_.body_words += w;
    oc_.path = path;
    oc_.carried = 0;
  }

  void on_heading(const Heading& h) {
    while (!stack_.empty() && stack_.back().level >= h.level) stack_.pop_back();
    stack_.push_back(HeadingEntry{h.title, h.level, h.line});
    if (oc_.parts.size() > oc_.carried && oc_.body_words >= MIN_SECTION_WORDS) cut();
    oc_.path = current_path();
    if (oc_.parts.size() <= oc_.carried) {
      oc_.total_words -= count_words(oc_.heading_text);
      oc_.heading_text.clear();
    }
    oc_.parts.push_back(h.line);
    oc_.total_words += count_words(h.line);
    oc_.carried += 1;
  }

  void on_body(const std::string& text) {
    std::size_t n = count_words(text);
    if (oc_.parts.size() > oc_.carried && oc_.total_words + n > CHUNK_TARGET_WORDS) {
      cut();
      if (oc_.parts.empty()) take_trail_as_heading_text();
    }
    add_part(text, current_path());
  }

  void split_overlong(const std::string& paragraph) {
    const bool continued = oc_.parts.size() > oc_.carried || !oc_.heading_text.empty();
    cut();
    std::vector<std::string> set_aside = std::move(oc_.parts);
    const std::size_t set_aside_words = oc_.total_words;
    const std::vector<std::string> path = current_path();
    oc_ = OpenChunk{};
    oc_.path = path;
    oc_.common_path = path;

    const std::string trail = heading_trail();
    const std::size_t t_words = count_words(trail);
    const std::size_t first_base = !set_aside.empty() ? set_aside_words : (continued ? t_words : 0);
    auto budget_of = [](std::size_t base) { return base > CHUNK_TARGET_WORDS ? 0 : CHUNK_TARGET_WORDS - base; };
    const std::size_t first_budget = budget_of(first_base);
    const std::size_t later_budget = budget_of(t_words);

    std::vector<std::pair<std::string, std::size_t>> pieces = split_pieces(paragraph, first_budget, later_budget);

    for (std::size_t i = 0; i < pieces.size(); ++i) {
      CutChunk c;
      c.path = path;
      c.words = pieces[i].second;
      if (i == 0 && !set_aside.empty()) {
        c.body = join_blank(set_aside) + "\n\n" + pieces[i].first;
      } else {
        c.body = std::move(pieces[i].first);
        if (i > 0 || continued) c.heading_text = trail;
      }
      cuts_.push_back(std::move(c));
    }
    oc_.heading_text = trail;
    oc_.total_words = t_words;
    oc_.body_words = 0;
    oc_.carried = 0;
  }

  static bool is_separator_row(std::string_view line) {
    std::string_view t = trim(line);
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
      std::size_t bar = t.find('|', start);
      std::string_view cell = trim(t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (cell.empty() || cell.find_first_not_of("-:") != std::string_view::npos) return false;
      if (bar == std::string_view::npos) return true;
      start = bar + 1;
    }
  }

  // Pieces of an overlong paragraph with their word counts.
  static std::vector<std::pair<std::string, std::size_t>> split_pieces(const std::string& paragraph,
                                                                       std::size_t first_budget,
                                                                       std::size_t later_budget) {
    std::vector<std::string_view> lines;
    {
      std::string_view p = paragraph;
      std::size_t start = 0;
      while (start <= p.size()) {
        std::size_t lf = p.find('\n', start);
        std::string_view l = p.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!trim(l).empty()) lines.push_back(l);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
      }
    }
    auto all_start_with = [&](auto pred) {
      return std::all_of(lines.begin(), lines.end(), [&](std::string_view l) { return pred(trim_start(l)); });
    };
    const bool table = all_start_with([](std::string_view t) { return t.starts_with('|'); });
    const bool list = !table && all_start_with([](std::string_view t) {
      return t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ");
    });

    std::vector<std::pair<std::string, std::size_t>> pieces;
    if (table || list) {
      std::vector<std::string_view> header;
      if (table && lines.size() >= 3 && is_separator_row(lines[1])) header = {lines[0], lines[1]};
      std::size_t header_words = 0;
      for (auto h : header) header_words += count_words(h);

      std::vector<std::string_view> group;
      std::size_t group_words = 0;
      bool closed_any = false;
      // Header rows alone never make a group: a group counts as filled once it
      // holds a row beyond the repeated header.
      std::size_t group_floor = 0;
      auto close_group = [&] {
        std::string s;
        for (std::size_t i = 0; i < group.size(); ++i) {
          if (i) s += '\n';
          s += group[i];
        }
        pieces.emplace_back(std::move(s), group_words);
        closed_any = true;
      };
      for (std::string_view line : lines) {
        std::size_t w = count_words(line);
        std::size_t budget = closed_any ? later_budget : first_budget;
        if (group.size() > group_floor && group_words + w > budget) {
          close_group();
          group.assign(header.begin(), header.end());
          group_words = header_words;
          group_floor = header.size();
        }
        group.push_back(line);
        group_words += w;
      }
      if (group.size() > header.size() || pieces.empty()) close_group();
      return pieces;
    }

    std::vector<std::string_view> words = prose_text::split_words(paragraph);
    std::size_t k = std::clamp<std::size_t>(first_budget, 1, std::max<std::size_t>(words.size(), 1));
    k = std::min(k, words.size());
    auto make_piece = [&](std::size_t from, std::size_t to) {
      std::string s;
      for (std::size_t i = from; i < to; ++i) {
        if (i > from) s += ' ';
        s += words[i];
      }
      pieces.emplace_back(std::move(s), to - from);
    };
    make_piece(0, k);
    std::size_t run = std::max<std::size_t>(later_budget, 1);
    for (std::size_t i = k; i < words.size(); i += run) make_piece(i, std::min(words.size(), i + run));
    return pieces;
  }

  std::vector<HeadingEntry> stack_;
  OpenChunk oc_;
  std::vector<CutChunk> cuts_;
  std::vector<std::size_t> breaks_;
};

std::vector<CutChunk> merge_small(std::vector<CutChunk> cuts) {
  std::vector<CutChunk> out;
  out.reserve(cuts.size());
  for (CutChunk& c : cuts) {
    if (!out.empty() && c.words < SMALL_CHUNK_WORDS) {
      CutChunk& last = out.back();
      if (last.page_index == c.page_index &&
          count_words(last.body) + count_words(last.heading_text) + count_words(c.body) <= MERGED_CHUNK_MAX_WORDS) {
        last.body += "\n\n";
        last.body += c.body;
        last.path = common_heading_prefix(last.path, c.path);
        last.words += c.words;
        continue;
      }
    }
    out.push_back(std::move(c));
  }
  if (out.size() >= 2 && out[0].words < SMALL_CHUNK_WORDS && out[0].page_index == out[1].page_index &&
      count_words(out[0].body) + count_words(out[0].heading_text) + count_words(out[1].body) <=
          MERGED_CHUNK_MAX_WORDS) {
    CutChunk& first = out[0];
    CutChunk& second = out[1];
    std::string full = first.heading_text.empty() ? first.body : first.heading_text + "\n\n" + first.body;
    second.body = full + "\n\n" + second.body;
    second.path = common_heading_prefix(first.path, second.path);
    second.words += first.words;
    second.heading_text.clear();
    out.erase(out.begin());
  }
  return out;
}

}  // namespace

std::vector<std::string> common_heading_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return std::vector<std::string>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string text_chunk_id(std::string_view text, std::size_t ordinal) {
  Sha256 h;
  h.update(trim(text)).update(std::string_view("|")).update(std::to_string(ordinal));
  return h.finish_hex();
}

std::optional<std::vector<TextChunk>> chunk_markdown_text(std::span<const std::string_view> pages) {
  if (std::all_of(pages.begin(), pages.end(), [](std::string_view p) { return trim(p).empty(); })) return std::nullopt;
  std::vector<Block> blocks;
  BlockReader reader(blocks);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) blocks.push_back(Block{Block::Kind::PageBreak, {}, {}});
    reader.read_page(pages[i]);
  }
  Packer packer;
  packer.run(blocks);
  if (packer.cuts().empty()) return std::nullopt;
  std::vector<CutChunk> cuts = merge_small(std::move(packer.cuts()));

  std::vector<TextChunk> out;
  out.reserve(cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    CutChunk& c = cuts[i];
    TextChunk t;
    t.text = c.heading_text.empty() ? std::move(c.body) : c.heading_text + "\n\n" + c.body;
    t.id = text_chunk_id(t.text, i);
    for (std::size_t j = 0; j < c.path.size(); ++j) {
      if (j) t.context_header += " \u203a ";
      t.context_header += c.path[j];
    }
    t.heading_path = std::move(c.path);
    t.multi_page = pages.size() != 1;
    t.page = static_cast<std::uint32_t>(
        std::min<std::size_t>(c.page_index + 1, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<TextChunk>> chunk_single_text(std::string_view text) {
  std::string_view one[] = {text};
  return chunk_markdown_text(one);
}

}  // namespace bv::core_algo
