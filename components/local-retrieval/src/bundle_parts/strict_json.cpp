/*
 * Checks JSON text against a schema while it is being parsed and builds a value from the parts the
 * schema knows. read() runs nlohmann-json's SAX parser with a Reader as handler; for each event
 * the Reader asks expected() what the schema wants at the current place, then stores the value
 * with place() or stops the parse by returning false. A stack of frames mirrors the open
 * containers, and a depth counter stands in for it inside skipped values. The first failure is
 * kept in error_, and finish() turns the outcome into a value or a text.
 */
#include "bundle_parts/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace bv::local_retrieval::strict_json {

namespace {

using json = nlohmann::json;

// Descriptions reach users inside error texts: printable ASCII only (the
// lexer quotes what it last read, which may be any bytes) and bounded.
std::string shown(std::string_view text) {
  // Counts input bytes; with the dots added the result has at most 243 characters.
  constexpr std::size_t kLimit = 240;
  std::string out;
  for (char ch : text.substr(0, kLimit)) {
    auto b = static_cast<unsigned char>(ch);
    out.push_back(b >= 0x20 && b < 0x7f ? ch : '?');
  }
  if (text.size() > kLimit) out += "...";
  return out;
}

// Counts the bytes the lexer has taken, so a failure found by the handler
// can name where it stands.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  // Points at a count outside the iterator, because the parser works on its own copies; a count
  // kept inside would be lost with them. The input iterator tag also matters: the position then
  // moves by ++, which is where the count rises.
  std::size_t* taken = nullptr;
  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*taken;
    return *this;
  }
  // Goes through the prefix form so that the count rises exactly once per step.
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::string: return "a string";
    case Kind::boolean: return "a boolean";
    case Kind::u32: return "an unsigned 32-bit integer";
    case Kind::u64: return "an unsigned 64-bit integer";
    case Kind::i64: return "a signed 64-bit integer";
    case Kind::object: return "an object";
    case Kind::array: return "an array";
  }
  return "a value";
}

// The SAX handler: returning false from an event ends the parse. One Reader serves one text, since
// its stack, skip state and error are not reset.
class Reader {
 public:
  // Text, schema and count are held by view or reference and must outlive the Reader. The count
  // has to be a reference, as it keeps moving while the parser runs.
  Reader(std::string_view text, const Node& root, const std::size_t& taken) : text_(text), root_(root), taken_(taken) {}

  // The handler's own error is looked at first, because a parse it stopped also comes back as not
  // parsed. Both results are moved out, so call this once.
  std::expected<json, std::string> finish(bool parsed) {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!parsed) return std::unexpected(std::string("the text could not be read"));
    return std::move(value_);
  }

  // The SAX interface.
  bool null() { return scalar(json(nullptr), std::nullopt); }
  bool boolean(bool v) { return scalar(json(v), Kind::boolean); }
  // nlohmann-json reports literals with a minus sign here and the others through number_unsigned.
  // "-0" arrives as 0 and takes the unsigned path, so it passes for a u32 field.
  bool number_integer(std::int64_t v) {
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    // The magnitude is 0 because integer() does not look at it for negative values; whatever
    // negative number fits v also fits an i64 field.
    return integer(json(v), v < 0, 0);
  }
  bool number_unsigned(std::uint64_t v) { return integer(json(v), false, v); }
  // Besides 1.5 and 1e3, integers too large for 64 bits come in here, such as
  // 18446744073709551616. That is why the text for integer fields speaks of the width as well as
  // of fraction and exponent.
  bool number_float(double, const std::string&) {
    if (skipping()) return true;
    auto want = expected();
    if (want.node->kind == Kind::u32 || want.node->kind == Kind::u64 || want.node->kind == Kind::i64) {
      return fail(fmt::format("{} must be an integer without fraction or exponent, of its width", want.name));
    }
    return mismatch(want, "a number");
  }
  bool string(std::string& v) { return scalar(json(std::move(v)), Kind::string); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Kind::object, json::object()); }
  bool start_array(std::size_t) { return open(Kind::array, json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Finds the schema field for a key and leaves it in pending for the value event that follows.
  // The top frame is an object here, since keys occur only in objects and those being skipped were
  // turned away above.
  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    const auto& fields = f.node->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k) continue;
      // Bit i of seen stands for fields[i], so the third field is 1 << 2 = 4. With 64 bits, a
      // schema object can have at most 64 fields.
      if ((f.seen >> i) & 1U) return fail(fmt::format("key \"{}\" appears twice", shown(k)));
      f.seen |= std::uint64_t{1} << i;
      f.pending = &fields[i];
      return true;
    }
    skip_next_ = true;  // a key this record does not know: its value goes unread
    return true;
  }

  // Called by the parser for errors of syntax or encoding. The library's tag is cut off:
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      std::string_view what = e.what();
      if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
      error_ = shown(what);
    }
    return false;
  }

 private:
  // One open container that the schema knows. value points into the tree under value_; it stays
  // valid because a parent array can grow only after this child is closed.
  struct Frame {
    const Node* node;
    json* value;
    std::uint64_t seen = 0;
    // Set by key() and read by expected() and place(); it has no meaning in array frames.
    const Field* pending = nullptr;
  };
  struct Want {
    const Node* node;
    bool nullable;
    std::string name;
  };

  // Tells whether a scalar belongs to a skipped value. It uses up skip_next_, so a scalar event
  // must call it exactly once, and before expected().
  bool skipping() {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    return false;
  }

  // Must be asked only when nothing is being skipped: after an unknown key, pending still names
  // the field before it or is null. The root and array elements are never nullable.
  Want expected() const {
    if (stack_.empty()) return {&root_, false, "the value"};
    const Frame& f = stack_.back();
    if (f.node->kind == Kind::array) return {f.node->element, false, "an element"};
    return {f.pending->node, f.pending->nullable, fmt::format("\"{}\"", f.pending->key)};
  }

  // Stores v at the current place and returns its address, which open() needs for the new frame.
  json* place(json v) {
    if (stack_.empty()) {
      value_ = std::move(v);
      return &value_;
    }
    Frame& f = stack_.back();
    if (f.node->kind == Kind::array) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // Creates the slot; key() has refused repeated keys, so no earlier value is replaced.
    json& slot = (*f.value)[std::string(f.pending->key)];
    slot = std::move(v);
    return &slot;
  }

  bool mismatch(const Want& want, std::string_view got) {
    return fail(fmt::format("{} must be {}, not {}", want.name, kind_name(want.node->kind), got));
  }

  // An empty kind stands for null, which passes on the field's nullable flag alone, whatever kind
  // the field has.
  bool scalar(json v, std::optional<Kind> kind) {
    if (skipping()) return true;
    auto want = expected();
    if (!kind) {
      if (!want.nullable) return mismatch(want, "null");
    } else if (*kind != want.node->kind) {
      return mismatch(want, kind_name(*kind));
    }
    place(std::move(v));
    return true;
  }

  // Checks sign and range against the wanted width. The magnitude counts only when negative is
  // false.
  bool integer(json v, bool negative, std::uint64_t magnitude) {
    if (skipping()) return true;
    auto want = expected();
    switch (want.node->kind) {
      case Kind::i64:
        // The largest value taken is 9223372036854775807; one more still fits the unsigned
        // parameter, so it has to be refused here.
        if (!negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(fmt::format("{} is beyond a signed 64-bit integer", want.name));
        }
        break;
      case Kind::u32:
        if (!negative && magnitude > std::numeric_limits<std::uint32_t>::max()) {
          return fail(fmt::format("{} is beyond an unsigned 32-bit integer", want.name));
        }
        // A u32 shares the sign check below; a u64 needs no upper limit, since magnitude is itself
        // 64 bits wide.
        [[fallthrough]];
      case Kind::u64:
        if (negative) return fail(fmt::format("{} must not be negative", want.name));
        break;
      default:
        return mismatch(want, "a number");
    }
    place(std::move(v));
    return true;
  }

  // Inside a skipped value only the depth is tracked. For an unknown key with the value [{}], the
  // depth goes to 1 at the bracket and 2 at the brace, and the two closes bring it back to 0.
  bool open(Kind kind, json v) {
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    auto want = expected();
    if (want.node->kind != kind) return mismatch(want, kind_name(kind));
    json* slot = place(std::move(v));
    stack_.push_back(Frame{want.node, slot});
    return true;
  }

  // Required keys can be judged only here, when the object ends. A required field given as an
  // allowed null counts as present, because key() marked it. With several missing, the first in
  // schema order is named.
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& f = stack_.back();
    if (f.node->kind == Kind::object) {
      for (std::size_t i = 0; i < f.node->fields.size(); ++i) {
        if (f.node->fields[i].required && !((f.seen >> i) & 1U)) {
          return fail(fmt::format("required key \"{}\" is missing", f.node->fields[i].key));
        }
      }
    }
    stack_.pop_back();
    return true;
  }

  bool fail(std::string what) {
    if (error_.empty()) {
      std::size_t end = std::min(taken_, text_.size());
      std::size_t line = 1;
      std::size_t line_start = 0;
      for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
      error_ = fmt::format("{} at line {}, column {}", what, line, end - line_start);
    }
    return false;
  }

  std::string_view text_;
  const Node& root_;
  const std::size_t& taken_;
  std::vector<Frame> stack_;
  json value_;
  // Number of open containers within a skipped value; 0 when none is being skipped.
  std::size_t skip_depth_ = 0;
  // Set after an unknown key and cleared by the value that follows, be it a scalar or a container.
  bool skip_next_ = false;
  std::string error_;
};

}  // namespace

std::expected<json, std::string> read(std::string_view text, const Node& schema) {
  // The lexer would pass over a byte order mark; only white space may stand
  // before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("a byte order mark at line 1, column 1"));
  // Shared by both iterators and the Reader, so it is declared before them and outlives them.
  std::size_t taken = 0;
  Reader reader(text, schema, taken);
  CountingIterator first{text.data(), &taken};
  CountingIterator last{text.data() + text.size(), &taken};
  // Strict mode makes anything but white space after the value a failure, and comments are refused
  // as well.
  bool parsed = json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                /*ignore_comments=*/false);
  return reader.finish(parsed);
}

}  // namespace bv::local_retrieval::strict_json
