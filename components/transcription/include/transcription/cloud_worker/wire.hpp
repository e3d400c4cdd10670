#pragma once
// What every cloud speech tier writes and reads on the wire: 16-bit PCM of
// the pushed samples, query values percent-encoded, and one strict JSON
// reader for the services' messages. Pure functions; any thread may call them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bv::transcription::cloud_worker {

// One sample as signed 16-bit PCM: clamped to [-1, 1], times 32767 in single
// precision, truncated toward zero; NaN gives 0, so -32768 never occurs.
std::int16_t pcm16_sample(float sample);
// 2 bytes per sample, little-endian, no header.
std::vector<std::uint8_t> pcm16_bytes(std::span<const float> samples);

// Every byte outside the RFC 3986 unreserved set (letters, digits, "-", ".",
// "_", "~") as "%" and two upper-case hex digits, so a value can never add a
// parameter, a line break or a "?" to a request line.
std::string percent_encode(std::string_view text);

// The path and query of a "wss://" address: the path runs from the first
// "/" after the authority up to the first "?" after it (empty when the
// authority ends at a "?" or the text ends); the query follows that "?".
struct AddressParts {
  std::string_view base;  // everything before the query's "?"
  std::string_view path;
  std::optional<std::string_view> query;
};
AddressParts split_address(std::string_view url);

// The strict reader. A message is unreadable when it is not one JSON value
// followed only by white space, or nests deeper than kMaxJsonDepth. A key
// given twice in one object is kept as a mark that every field read below
// refuses, so duplicates of keys nobody reads stay harmless.
inline constexpr int kMaxJsonDepth = 64;
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// A message that cannot be read as its type requires.
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
template <typename T>
using Read = std::expected<T, Unreadable>;

// The field of an object: absent or null gives none; given twice or of
// another JSON type is unreadable.
Read<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key);
Read<std::optional<bool>> optional_bool(const nlohmann::json& object, std::string_view key);
// Required fields: absent, null, given twice or of another type is unreadable.
Read<std::string> required_string(const nlohmann::json& object, std::string_view key);
Read<const nlohmann::json*> required_object(const nlohmann::json& object, std::string_view key);
Read<const nlohmann::json*> required_array(const nlohmann::json& object, std::string_view key);

}  // namespace bv::transcription::cloud_worker
