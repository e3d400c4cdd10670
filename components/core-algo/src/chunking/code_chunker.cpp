#include "core-algo/chunking/code_chunker.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>

#include "base/clock.hpp"
#include "core-algo/chunking/prose_chunker.hpp"
#include "extract/code_chars.hpp"

extern "C" {
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_java(void);
}

namespace bv::core_algo {

namespace {

// Where a unit's node stands among its parent's children, so its leading
// comments are found by walking back over that list (node sibling calls of
// the library rescan the parent's children each time).
struct Position {
  const std::vector<TSNode>* siblings = nullptr;
  std::size_t index = 0;
};

struct CodeUnit {
  std::string symbol;
  TSNode node;
  Position position;
};

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

std::string_view kind(TSNode n) { return ts_node_type(n); }

TSNode field(TSNode n, std::string_view name) {
  return ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
}

// The children of n in order, in one linear pass.
std::vector<TSNode> children_of(TSNode n) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

TSNode first_named_child_of_kind(TSNode n, std::string_view wanted) {
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode c = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(c) && kind(c) == wanted) {
        found = c;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  std::string_view text_of(TSNode n) const {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    if (b > text_.size() || a > b) return {};
    return text_.substr(a, b - a);
  }

  // Calls f for every child (or every named child) of n.
  template <typename F>
  void each(TSNode n, bool named_only, F&& f) {
    const std::vector<TSNode>& list = lists_.emplace_back(children_of(n));
    std::size_t level = stack_.size();
    stack_.push_back(Position{&list, 0});
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (named_only && !ts_node_is_named(list[i])) continue;
      stack_[level].index = i;
      f(list[i]);
    }
    stack_.pop_back();
  }

  // `node` is the child being visited at some level of each().
  void add(std::string symbol, TSNode node) {
    Position at;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (ts_node_eq((*it->siblings)[it->index], node)) {
        at = *it;
        break;
      }
    }
    units.push_back(CodeUnit{std::move(symbol), node, at});
  }
  void add(TSNode name, TSNode node) { add(std::string(text_of(name)), node); }
  void add_member(std::string_view container, TSNode member_name, TSNode node) {
    std::string s(container);
    s += '.';
    s += text_of(member_name);
    add(std::move(s), node);
  }

  std::vector<CodeUnit> units;

 private:
  std::string_view text_;
  std::deque<std::vector<TSNode>> lists_;
  std::vector<Position> stack_;
};

void collect_typescript_units(TSNode root, Walker& w) {
  w.each(root, false, [&](TSNode t) {
    TSNode d = t;
    if (kind(t) == "export_statement") {
      d = field(t, "declaration");
      if (ts_node_is_null(d)) return;
    }
    std::string_view k = kind(d);
    TSNode name = field(d, "name");
    if (k == "function_declaration" || k == "enum_declaration" || k == "interface_declaration") {
      if (!ts_node_is_null(name) && !ts_node_is_null(field(d, "body"))) w.add(name, t);
    } else if (k == "type_alias_declaration") {
      if (!ts_node_is_null(name)) w.add(name, t);
    } else if (k == "class_declaration") {
      if (ts_node_is_null(name)) return;
      w.add(name, t);
      TSNode body = field(d, "body");
      if (ts_node_is_null(body)) return;
      w.each(body, false, [&](TSNode m) {
        if (kind(m) != "method_definition") return;
        TSNode mname = field(m, "name");
        if (ts_node_is_null(mname) || ts_node_is_null(field(m, "body"))) return;
        w.add_member(w.text_of(name), mname, m);
      });
    }
  });
}

void collect_python_units(TSNode root, Walker& w) {
  w.each(root, false, [&](TSNode t) {
    TSNode d = t;
    if (kind(t) == "decorated_definition") {
      d = field(t, "definition");
      if (ts_node_is_null(d)) return;
    }
    std::string_view k = kind(d);
    TSNode name = field(d, "name");
    if (k == "function_definition") {
      if (!ts_node_is_null(name) && !ts_node_is_null(field(d, "body"))) w.add(name, t);
    } else if (k == "class_definition") {
      if (ts_node_is_null(name)) return;
      w.add(name, t);
      TSNode body = field(d, "body");
      if (ts_node_is_null(body)) return;
      w.each(body, false, [&](TSNode c) {
        TSNode f = c;
        if (kind(c) == "decorated_definition") {
          f = field(c, "definition");
          if (ts_node_is_null(f)) return;
        }
        if (kind(f) != "function_definition") return;
        TSNode fname = field(f, "name");
        if (ts_node_is_null(fname) || ts_node_is_null(field(f, "body"))) return;
        w.add_member(w.text_of(name), fname, c);
      });
    }
  });
}

// The receiver's type name of a Go method, or nothing.
std::optional<std::string_view> go_receiver_type(TSNode method, const Walker& w) {
  TSNode receiver = field(method, "receiver");
  if (ts_node_is_null(receiver)) return std::nullopt;
  TSNode param = first_named_child_of_kind(receiver, "parameter_declaration");
  if (ts_node_is_null(param)) return std::nullopt;
  TSNode x = field(param, "type");
  while (!ts_node_is_null(x)) {
    std::string_view k = kind(x);
    if (k == "pointer_type") {
      x = ts_node_named_child_count(x) ? ts_node_named_child(x, 0) : TSNode{};
    } else if (k == "generic_type") {
      x = field(x, "type");
    } else {
      break;
    }
    if (ts_node_is_null(x)) return std::nullopt;
  }
  if (ts_node_is_null(x)) return std::nullopt;
  return w.text_of(x);
}

void collect_go_units(TSNode root, Walker& w) {
  w.each(root, false, [&](TSNode t) {
    std::string_view k = kind(t);
    if (k == "type_declaration") {
      bool lone = ts_node_named_child_count(t) == 1;
      w.each(t, true, [&](TSNode s) {
        std::string_view sk = kind(s);
        if (sk != "type_spec" && sk != "type_alias") return;
        TSNode name = field(s, "name");
        if (ts_node_is_null(name)) return;
        w.add(name, lone ? t : s);
      });
    } else if (k == "function_declaration") {
      TSNode name = field(t, "name");
      if (!ts_node_is_null(name)) w.add(name, t);
    } else if (k == "method_declaration") {
      std::optional<std::string_view> receiver = go_receiver_type(t, w);
      TSNode name = field(t, "name");
      if (ts_node_is_null(name)) return;
      if (receiver) {
        w.add_member(*receiver, name, t);
      } else {
        w.add(name, t);
      }
    }
  });
}

void collect_rust_units(TSNode root, Walker& w) {
  static constexpr std::array<std::string_view, 7> kItems = {"function_item", "trait_item", "enum_item",  "struct_item",
                                                             "type_item",     "const_item", "static_item"};
  w.each(root, false, [&](TSNode t) {
    std::string_view k = kind(t);
    if (std::find(kItems.begin(), kItems.end(), k) != kItems.end()) {
      TSNode name = field(t, "name");
      if (!ts_node_is_null(name)) w.add(name, t);
    } else if (k == "impl_item") {
      TSNode y = field(t, "type");
      TSNode body = field(t, "body");
      if (ts_node_is_null(y) || ts_node_is_null(body)) return;
      if (kind(y) == "generic_type") {
        TSNode inner = field(y, "type");
        if (!ts_node_is_null(inner)) y = inner;
      }
      w.each(body, true, [&](TSNode f) {
        if (kind(f) != "function_item") return;
        TSNode name = field(f, "name");
        if (!ts_node_is_null(name)) w.add_member(w.text_of(y), name, f);
      });
    }
  });
}

void collect_java_units(TSNode root, Walker& w) {
  w.each(root, false, [&](TSNode t) {
    std::string_view k = kind(t);
    if (k != "class_declaration" && k != "record_declaration" && k != "interface_declaration" &&
        k != "enum_declaration")
      return;
    TSNode name = field(t, "name");
    if (ts_node_is_null(name)) return;
    w.add(name, t);
    TSNode body = field(t, "body");
    if (ts_node_is_null(body)) return;
    w.each(body, true, [&](TSNode m) {
      std::string_view mk = kind(m);
      if (mk != "constructor_declaration" && mk != "method_declaration") return;
      TSNode mname = field(m, "name");
      if (!ts_node_is_null(mname)) w.add_member(w.text_of(name), mname, m);
    });
  });
}

struct LanguageEntry {
  const TSLanguage* (*grammar)();
  void (*walker)(TSNode, Walker&);
  std::array<std::string_view, 2> comment_kinds;  // empty views: unused slots
};

const LanguageEntry& entry_of(CodeLanguage language) {
  static const std::array<LanguageEntry, 5> kTable = {{
      {tree_sitter_typescript, collect_typescript_units, {"comment", ""}},
      {tree_sitter_python, collect_python_units, {"", ""}},
      {tree_sitter_go, collect_go_units, {"comment", ""}},
      {tree_sitter_rust, collect_rust_units, {"line_comment", "block_comment"}},
      {tree_sitter_java, collect_java_units, {"line_comment", "block_comment"}},
  }};
  return kTable[static_cast<std::size_t>(language)];
}

bool is_comment_kind(TSNode n, const LanguageEntry& e) {
  std::string_view k = kind(n);
  for (std::string_view c : e.comment_kinds) {
    if (!c.empty() && k == c) return true;
  }
  return false;
}

// A comment that ends at column 0 of a later row holds its own line break, so
// its last line is the row before.
uint32_t comment_last_row(TSNode c) {
  TSPoint s = ts_node_start_point(c), e = ts_node_end_point(c);
  if (e.column == 0 && s.row < e.row) return e.row - 1;
  return e.row;
}

// The previous named sibling of the node at `index`, as an index.
std::optional<std::size_t> previous_named(const std::vector<TSNode>& siblings, std::size_t index) {
  while (index > 0) {
    --index;
    if (ts_node_is_named(siblings[index])) return index;
  }
  return std::nullopt;
}

// The first comment of the run that directly precedes the unit's node, or a
// null node.
TSNode leading_comment_run(const CodeUnit& u, const LanguageEntry& e) {
  TSNode first{};
  if (!u.position.siblings) return first;
  const std::vector<TSNode>& siblings = *u.position.siblings;
  std::size_t current = u.position.index;
  TSNode current_node = u.node;
  while (auto p = previous_named(siblings, current)) {
    TSNode prev = siblings[*p];
    if (!is_comment_kind(prev, e) || comment_last_row(prev) + 1 < ts_node_start_point(current_node).row) break;
    first = prev;
    current = *p;
    current_node = prev;
  }
  return first;
}

struct Deadline {
  const Clock* clock;
  Instant until;
};

bool parse_progress(TSParseState* state) {
  const auto* d = static_cast<const Deadline*>(state->payload);
  return d->clock->now() >= d->until;  // true cancels the parse
}

}  // namespace

std::optional<CodeLanguage> code_language_from_extension(std::string_view extension) {
  std::string e = code_chars::ascii_lowercase(extension);
  if (e == "ts" || e == "tsx") return CodeLanguage::TypeScript;
  if (e == "py") return CodeLanguage::Python;
  if (e == "go") return CodeLanguage::Go;
  if (e == "rs") return CodeLanguage::Rust;
  if (e == "java") return CodeLanguage::Java;
  return std::nullopt;
}

std::string code_chunk_id(std::string_view text, std::size_t ordinal) { return text_chunk_id(text, ordinal); }

std::expected<std::vector<CodeChunk>, CodeChunkError> chunk_code_file(std::string_view text, CodeLanguage language,
                                                                      std::string_view path,
                                                                      const CodeParseLimits& limits) {
  if (is_blank(text)) return std::unexpected(CodeChunkError::Blank);
  if (static_cast<std::size_t>(language) > static_cast<std::size_t>(CodeLanguage::Java) ||
      text.size() > limits.max_bytes || text.size() > UINT32_MAX)
    return std::unexpected(CodeChunkError::ParseFailed);
  const LanguageEntry& entry = entry_of(language);

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), entry.grammar()))
    return std::unexpected(CodeChunkError::ParseFailed);

  const Clock* clock = limits.clock ? limits.clock : &thread_cpu_clock();
  Deadline deadline{clock, clock->now() + limits.max_parse_time};
  struct Source {
    std::string_view text;
  } source{text};
  TSInput input{};
  input.payload = &source;
  input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) -> const char* {
    auto* s = static_cast<Source*>(payload);
    if (byte >= s->text.size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = static_cast<uint32_t>(s->text.size() - byte);
    return s->text.data() + byte;
  };
  input.encoding = TSInputEncodingUTF8;
  input.decode = nullptr;
  TSParseOptions options{&deadline, parse_progress};
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
  if (!tree) return std::unexpected(CodeChunkError::ParseFailed);

  Walker walker(text);
  entry.walker(ts_tree_root_node(tree.get()), walker);

  std::vector<CodeChunk> chunks;
  chunks.reserve(walker.units.size());
  for (std::size_t k = 0; k < walker.units.size(); ++k) {
    CodeUnit& u = walker.units[k];
    TSNode first = leading_comment_run(u, entry);
    if (ts_node_is_null(first)) first = u.node;
    uint32_t start = ts_node_start_byte(first);
    uint32_t end = ts_node_end_byte(u.node);
    CodeChunk c;
    c.text = std::string(text.substr(start, end - start));
    c.line_start = static_cast<std::uint64_t>(ts_node_start_point(first).row) + 1;
    c.line_end = static_cast<std::uint64_t>(ts_node_end_point(u.node).row) + 1;
    c.id = code_chunk_id(c.text, k);
    c.context_header.reserve(path.size() + u.symbol.size() + 5);
    c.context_header.append(path).append(" \u203a ").append(u.symbol);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace bv::core_algo
