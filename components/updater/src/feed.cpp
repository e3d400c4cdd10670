/*
 * Turns the body of an update feed into an offer and decides whether an offered version outranks
 * the running one. A streaming JSON reader keeps up to five top-level texts, and the result must
 * then have a valid version, an address and a signature. Versions are split into views of the
 * original text and compared by their three numbers, then by pre-release, then by build metadata.
 * Failures are returned as error values with a fixed message for each cause.
 */
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>

#include "updater/updater.hpp"

namespace bv::updater {
namespace {

UpdateError invalid(std::string message) { return {UpdateErrorKind::InvalidFeed, std::move(message)}; }
constexpr std::string_view kShape = "the update feed is not in the expected shape";
constexpr std::string_view kBadVersion = "the update feed's version is not a version";

// Reads the feed's top-level value without building a document: nested values
// of ignored keys are only counted, so deep nesting costs no stack or memory.
class FeedReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Returning false from a callback stops the parser, and parse_update_feed reports that as a
  // wrong shape. Booleans and numbers share one kind, since no named slot accepts either.
  bool null() { return scalar(Value::Null); }
  bool boolean(bool) { return scalar(Value::Other); }
  bool number_integer(number_integer_t) { return scalar(Value::Other); }
  bool number_unsigned(number_unsigned_t) { return scalar(Value::Other); }
  bool number_float(number_float_t, const string_t&) { return scalar(Value::Other); }
  bool binary(binary_t&) { return false; }
  // A bare top-level string passes here at depth 0 but fills no slot, so take() finds the required
  // texts missing and the feed is still refused.
  bool string(string_t& s) {
    if (depth_ != 1) return true;
    return assign(Value::Text, &s);
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Picks the slot for the value that follows. An unknown name leaves -1, which makes assign()
  // skip its value.
  bool key(string_t& k) {
    if (depth_ != 1) return true;
    slot_ = -1;
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (k == kNames[i]) slot_ = static_cast<int>(i);
    if (slot_ >= 0) {
      // The key itself sets the mark, so a second "notes" is refused even when the first was null.
      if (seen_[slot_]) return false;  // a repeated key
      seen_[slot_] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Call this once, after a successful parse, because it moves the texts out.
  std::optional<Feed> take() {
    for (int i = 0; i < 3; ++i)
      if (!text_[i]) return std::nullopt;
    Feed f{std::move(*text_[0]), std::move(*text_[1]), std::move(*text_[2]), std::move(text_[3]),
           std::move(text_[4])};
    return f;
  }

 private:
  enum class Value { Null, Text, Other, Container };
  // The order is the slot numbering: 0 to 2 are required, 3 and 4 optional. A feed written as an
  // array lists its values in this same order.
  static constexpr std::array<std::string_view, 5> kNames{"version", "url", "signature", "notes", "pub_date"};

  bool scalar(Value v) {
    if (depth_ == 0) return false;  // a bare value is no feed
    if (depth_ != 1) return true;
    return assign(v, nullptr);
  }
  // The outermost container alone decides between reading by key and by position. One level down,
  // a container is accepted only under an ignored key: {"extra": [[1]]} gets past this check,
  // while {"notes": {}} stops the parse.
  bool open(bool object) {
    if (depth_ == 0) {
      top_is_object_ = object;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && !assign(Value::Container, nullptr)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // One value of the top-level object or array.
  bool assign(Value v, string_t* s) {
    int slot;
    if (top_is_object_) {
      slot = slot_;
      slot_ = -1;
      if (slot < 0) return true;  // an ignored key
    } else {
      if (index_ >= kNames.size()) return false;  // too many elements
      // Each element takes the next slot, so ["1.4.0", "u", "s"] fills slots 0 to 2 and leaves
      // notes and date absent.
      slot = static_cast<int>(index_++);
    }
    const bool required = slot < 3;
    if (v == Value::Text) {
      text_[slot] = std::move(*s);
      return true;
    }
    // Null means absent for the two optional slots and is an error for the required ones.
    if (v == Value::Null && !required) return true;
    return false;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  int slot_ = -1;
  std::size_t index_ = 0;
  std::array<bool, 5> seen_{};
  std::array<std::optional<std::string>, 5> text_{};
};

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}
// Dot-separated non-empty identifiers; numeric ones without leading zeros when asked.
bool valid_identifiers(std::string_view s, bool forbid_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches doubled and trailing dots: "rc." leaves start equal to the size, where substr still
    // works and gives an empty identifier.
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    // Refuses "01" but lets "0" and "0a" through.
    if (forbid_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
bool read_number(std::string_view s, std::uint64_t* out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // A number above 18446744073709551615 is refused, as from_chars reports it as out of range.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Compares two all-digit texts by value without converting (they may exceed 64 bits).
int compare_numeric(std::string_view a, std::string_view b) {
  // A text of zeros only becomes empty and so ranks lowest. With the zeros gone the longer text is
  // the larger number: "0100" becomes "100" and beats "99".
  const std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
  const int c = ta.compare(tb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifier_lists(std::string_view a, std::string_view b, bool zeros_break_ties) {
  std::size_t ia = 0, ib = 0;
  while (true) {
    // An index past the size means that list is used up, since the step below adds one even when
    // no dot was left. The list that ends first ranks lower, so "rc" comes before "rc.1".
    const bool end_a = ia > a.size(), end_b = ib > b.size();
    if (end_a || end_b) return end_a == end_b ? 0 : (end_a ? -1 : 1);
    std::size_t da = a.find('.', ia), db = b.find('.', ib);
    if (da == std::string_view::npos) da = a.size();
    if (db == std::string_view::npos) db = b.size();
    const std::string_view x = a.substr(ia, da - ia), y = b.substr(ib, db - ib);
    const bool nx = all_digits(x), ny = all_digits(y);
    int c = 0;
    if (nx && ny) {
      c = compare_numeric(x, y);
      // Same value: more leading zeros (the longer text) ranks higher.
      if (c == 0 && zeros_break_ties && x.size() != y.size()) c = x.size() < y.size() ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters or hyphens: "beta.2" comes before
      // "beta.x".
      c = nx ? -1 : 1;
    } else {
      const int r = x.compare(y);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
    ia = da + 1;
    ib = db + 1;
  }
}

}  // namespace

std::string UpdateError::fmt() const {
  return kind == UpdateErrorKind::NotNewer ? std::string("the offered version is not newer") : message;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off first because it may contain hyphens: in "1.2.3+a-b" there is no
  // pre-release.
  const std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    v.pre = core.substr(dash + 1);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!read_number(core.substr(0, d1), &v.major) || !read_number(core.substr(d1 + 1, d2 - d1 - 1), &v.minor) ||
      !read_number(core.substr(d2 + 1), &v.patch))
    return std::nullopt;
  return v;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its own pre-releases: 1.4.0 is above 1.4.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (!a.pre.empty()) {
    if (int c = compare_identifier_lists(a.pre, b.pre, false)) return c;
  }
  // The opposite of the pre-release rule: having build metadata ranks higher, so 1.4.0+1 is above
  // 1.4.0.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  if (a.build.empty()) return 0;
  return compare_identifier_lists(a.build, b.build, true);
}

UpdateResult<void> require_newer_version(std::string_view running, std::string_view offered) {
  const auto r = parse_semver(running);
  if (!r) return std::unexpected(invalid("the running version is not a version"));
  const auto o = parse_semver(offered);
  if (!o) return std::unexpected(invalid(std::string(kBadVersion)));
  // Equal versions count as not newer too.
  if (compare_versions(*o, *r) <= 0) return std::unexpected(UpdateError{UpdateErrorKind::NotNewer, {}});
  return {};
}

UpdateResult<std::optional<Feed>> parse_update_feed(std::string_view body) {
  // A blank body is answered before parsing, because the parser would treat it as an error.
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return std::optional<Feed>{};
  FeedReader reader;
  // The parser's own trailing check allows exactly space, tab, CR and LF.
  if (!nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true))
    return std::unexpected(invalid(std::string(kShape)));
  auto feed = reader.take();
  if (!feed) return std::unexpected(invalid(std::string(kShape)));
  // The version is checked before the address and signature, so a feed with several faults reports
  // the version.
  if (!parse_semver(feed->version)) return std::unexpected(invalid(std::string(kBadVersion)));
  if (feed->url.empty() || feed->signature.empty())
    return std::unexpected(invalid("the update feed has no archive or signature"));
  return std::optional<Feed>(std::move(*feed));
}

// Views the bytes as text without copying them; the returned feed owns its strings and does not
// depend on the body.
UpdateResult<std::optional<Feed>> parse_update_feed(std::span<const std::uint8_t> body) {
  return parse_update_feed(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace bv::updater
