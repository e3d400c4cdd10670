/*
 * Converts between the program's values and what the speech services put on the wire: samples to
 * PCM bytes, text to escaped query values, addresses to their parts, and JSON to checked fields.
 * JSON is parsed into a tree in which a repeated key leaves a marker, and the field readers turn
 * that marker into an Unreadable result. A decoder can thus reject a message over the fields it
 * uses while ignoring trouble in the others.
 */
#include "transcription/cloud_worker/wire.hpp"

#include <cmath>
#include <utility>

namespace bv::transcription::cloud_worker {

// Scales by 32767 and cuts towards zero: 0.5 becomes 16383, 1.0 becomes 32767 and -1.0 becomes
// -32767, so -32768 is not produced.
std::int16_t pcm16_sample(float sample) {
  // NaN fails both range comparisons and would reach the integer cast, where the result is
  // undefined.
  if (std::isnan(sample)) return 0;
  const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// Low byte first whatever the host's byte order. A sample of -1.0 is -32767, or 0x8001 as
// unsigned, and is written as 01 80.
std::vector<std::uint8_t> pcm16_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  std::uint8_t* at = out.data();
  for (float s : samples) {
    const auto v = static_cast<std::uint16_t>(pcm16_sample(s));
    *at++ = static_cast<std::uint8_t>(v & 0xFF);
    *at++ = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: a space gives %20 and é gives
// %C3%A9.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes above 0x7F would be negative and the shift below would index
    // before the digit table.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

AddressParts split_address(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  AddressParts parts;
  parts.base = url;
  if (url.substr(0, kScheme.size()) != kScheme) return parts;
  const std::size_t end = url.find_first_of("/?", kScheme.size());
  if (end == std::string_view::npos) return parts;
  const std::size_t mark = url.find('?', end);
  if (mark != std::string_view::npos) {
    parts.base = url.substr(0, mark);
    parts.query = url.substr(mark + 1);
  }
  if (url[end] == '/') parts.path = url.substr(end, (mark == std::string_view::npos ? url.size() : mark) - end);
  return parts;
}

namespace {

using nlohmann::json;

// A key given twice: no JSON text can produce a binary value, so it cannot
// be mistaken for data.
json duplicate_mark() { return json::binary({}); }

// Builds the value as nlohmann's own parser would, but marks duplicated keys
// and stops at kMaxJsonDepth.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  std::optional<json> root;

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool v) override { return add(json(v)); }
  bool number_integer(number_integer_t v) override { return add(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(json(v)); }
  bool string(string_t& v) override { return add(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  // The value follows in a later callback, so the key waits in the frame. The duplicate flag is
  // set afresh for each key, and a third copy is marked as well because the marker itself counts
  // as present.
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    top.duplicate = top.value.contains(k);
    top.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    json value;
    std::string key;
    bool duplicate = false;
  };

  bool open(json container) {
    // Returning false makes the parser stop, so nesting beyond the limit fails the whole text
    // instead of growing the stack.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    stack_.push_back(Frame{std::move(container), {}, false});
    return true;
  }
  // The frame is popped before the finished container is added, so that it lands in its parent, or
  // becomes the root when no parent is left.
  bool close() {
    json done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      // The marker replaces the earlier value too: {"a":1,"a":2} keeps neither number, and reading
      // a reports it as unreadable.
      top.value[top.key] = top.duplicate ? duplicate_mark() : std::move(v);
    }
    return true;
  }

  std::vector<Frame> stack_;
};

// The field's value; none when absent or null; unreadable when marked.
Read<const json*> lookup(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (it->is_binary()) return std::unexpected(Unreadable{});
  // The pointer leads into the caller's object and is valid while that object lives unchanged.
  return &*it;
}

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  StrictBuilder builder;
  // The final true demands that the text ends after the value, so trailing characters fail the
  // parse.
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok || !builder.root) return std::nullopt;
  return std::move(builder.root);
}

// Keeps three results apart: a string, an empty optional for an absent or null field, and
// Unreadable for a wrong type or a repeated key.
Read<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key) {
  auto found = lookup(object, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<std::string>();
  if (!(*found)->is_string()) return std::unexpected(Unreadable{});
  return std::optional<std::string>((*found)->get<std::string>());
}

Read<std::optional<bool>> optional_bool(const nlohmann::json& object, std::string_view key) {
  auto found = lookup(object, key);
  if (!found) return std::unexpected(found.error());
  // One value set on every road: g++ 12 took an empty optional<bool> made in
  // the return for a read of an unset byte.
  std::optional<bool> value;
  if (*found != nullptr) {
    if (!(*found)->is_boolean()) return std::unexpected(Unreadable{});
    value = (*found)->get<bool>();
  }
  return value;
}

Read<std::string> required_string(const nlohmann::json& object, std::string_view key) {
  auto value = optional_string(object, key);
  // Absent and null are errors here, just like a wrong type.
  if (!value || !*value) return std::unexpected(Unreadable{});
  return std::move(**value);
}

namespace {
Read<const json*> required_of(const json& object, std::string_view key, json::value_t type) {
  auto found = lookup(object, key);
  // The exact type is compared after lookup, so an absent, null, repeated or differently typed
  // field all end as the same Unreadable.
  if (!found || *found == nullptr || (*found)->type() != type) return std::unexpected(Unreadable{});
  return *found;
}
}  // namespace

Read<const nlohmann::json*> required_object(const nlohmann::json& object, std::string_view key) {
  return required_of(object, key, json::value_t::object);
}

Read<const nlohmann::json*> required_array(const nlohmann::json& object, std::string_view key) {
  return required_of(object, key, json::value_t::array);
}

}  // namespace bv::transcription::cloud_worker
