#pragma once
// Decoding of command arguments and JSON records.
//
// decode<T>(value) turns one JSON value into T or gives the reason text of the
// failure ("missing field `page`", "invalid type: integer `5`, expected a
// string", ...). take_arg / take_optional_arg take one argument of a command
// call by its key and wrap a failure as
//   "invalid args `{key}` for command `{command}`: {reason}".
//
// Supported types: std::string (text), bool, std::uint8_t / std::uint32_t /
// std::uint64_t / std::int64_t, std::vector<T> (list), std::optional<T>
// (null or a value), Json (any value, kept as given), every enumeration with a
// WireNames specialisation, and every record with a Decode specialisation.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "records/json.hpp"

namespace bv::records {

// ---- error texts ------------------------------------------------------------

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a` or `b`" / "... expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);
// The wrapper of every failed argument.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// ---- enumerations -------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names`, the
// wire names in discriminant order starting at 0.
template <class E>
struct WireNames;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires { WireNames<E>::names; };

template <WireEnum E>
constexpr std::string_view wire_name(E value) {
  auto i = static_cast<std::size_t>(value);
  return i < WireNames<E>::names.size() ? WireNames<E>::names[i] : std::string_view{};
}

template <WireEnum E>
constexpr std::optional<E> from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < WireNames<E>::names.size(); ++i) {
    if (WireNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Decodes an enumeration value: its wire name, or an object whose single key
// is the wire name and whose value is null. Gives the index of the name.
Result<std::size_t> decode_variant_index(const Json& value, const std::string_view* names, std::size_t count);

// ---- value decoders -----------------------------------------------------------

template <class T>
struct Decode;

template <class T>
Result<T> decode(const Json& value) {
  return Decode<T>::from(value);
}

template <>
struct Decode<std::string> {
  static Result<std::string> from(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(invalid_type(v, "a string"));
  }
};

template <>
struct Decode<bool> {
  static Result<bool> from(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_type(v, "a boolean"));
  }
};

template <>
struct Decode<Json> {
  static Result<Json> from(const Json& v) { return v; }
};

// The name an integer width has in error texts.
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

// A JSON integer (no fraction, no exponent) into I; `name` is the width's name
// in error texts (it differs from the C++ type for "usize").
template <class I>
Result<I> decode_integer(const Json& v, std::string_view name) {
  using L = std::numeric_limits<I>;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(L::max())) return static_cast<I>(u);
    return fail(invalid_value(describe_value(v), name));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(L::max())) return static_cast<I>(i);
    } else {
      if (i >= static_cast<std::int64_t>(L::min()) && i <= static_cast<std::int64_t>(L::max())) return static_cast<I>(i);
    }
    return fail(invalid_value(describe_value(v), name));
  }
  return fail(invalid_type(v, name));
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Decode<I> {
  static Result<I> from(const Json& v) { return decode_integer<I>(v, integer_name<I>()); }
};

// An unsigned index field that error texts call "usize".
inline Result<std::uint64_t> decode_usize(const Json& v) { return decode_integer<std::uint64_t>(v, "usize"); }

template <class T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> from(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = decode<T>(v);
    if (!r) return fail(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

// A list: the first element that fails fails the whole list.
template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& element : v) {
      auto r = decode<T>(element);
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <WireEnum E>
struct Decode<E> {
  static Result<E> from(const Json& v) {
    auto i = decode_variant_index(v, WireNames<E>::names.data(), WireNames<E>::names.size());
    if (!i) return fail(std::move(i.error()));
    return static_cast<E>(*i);
  }
};

// ---- records ------------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One key of a record. A field without a default is required, except that an
// optional (nullable) field may be absent from the object form; only a field
// with a default may be left off the end of the array form.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool has_default = false;
  Result<T> (*decoder)(const Json&) = &decode<T>;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, false, &decode<T>};
}
// Absent means the member's default (its initialiser in R).
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, true, &decode<T>};
}
template <class R, class T>
constexpr Field<R, T> custom(std::string_view key, T R::*member, Result<T> (*decoder)(const Json&),
                             bool has_default = false) {
  return {key, member, has_default, decoder};
}

// How strictly a record is read. Argument records ignore repeated keys (the
// call's text keeps the last one); the program's own files refuse a listed key
// given twice.
enum class Duplicates : std::uint8_t { Ignore, Refuse };

// Decodes a record named `name` (as error texts show it, without "struct")
// from its object or array form.
template <class R, class... T>
Result<R> decode_record(const Json& v, std::string_view name, Duplicates duplicates, const Field<R, T>&... fields) {
  constexpr std::size_t n = sizeof...(T);
  R out{};
  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      std::string error;
      std::size_t i = 0;
      bool matched = false;
      auto step = [&](const auto& f) {
        if (!matched && key == f.key) {
          matched = true;
          if (seen[i] && duplicates == Duplicates::Refuse) {
            error = duplicate_field(f.key);
          } else {
            seen[i] = true;
            auto r = f.decoder(value);
            if (r) out.*(f.member) = std::move(*r);
            else error = std::move(r.error());
          }
        }
        ++i;
      };
      (step(fields), ...);
      if (!error.empty()) return fail(std::move(error));
    }
    std::string error;
    std::size_t i = 0;
    auto check = [&](const auto& f) {
      using V = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (!seen[i] && !f.has_default && !is_optional<V>::value) error = missing_field(f.key);
      ++i;
      return error.empty();
    };
    (check(fields) && ...);
    if (!error.empty()) return fail(std::move(error));
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.get_ref<const Json::array_t&>();
    std::string error;
    std::size_t i = 0;
    auto step = [&](const auto& f) {
      if (i < items.size()) {
        auto r = f.decoder(items[i]);
        if (r) out.*(f.member) = std::move(*r);
        else error = std::move(r.error());
      } else if (!f.has_default) {
        error = invalid_length(i, "struct " + std::string(name) + " with " + std::to_string(n) + " elements");
      }
      ++i;
      return error.empty();
    };
    (step(fields) && ...);
    if (!error.empty()) return fail(std::move(error));
    if (items.size() > n) return fail(invalid_length(items.size(), "fewer elements in array"));
    return out;
  }
  return fail(invalid_type(v, "struct " + std::string(name)));
}

// ---- command arguments --------------------------------------------------------

// The arguments of one call as the shell received them: a JSON value (usually
// an object of named arguments) or a raw byte body. A view: the JSON value
// must outlive it.
class CallArgs {
 public:
  static CallArgs json(const Json& args) { return CallArgs(&args); }
  static CallArgs raw_body() { return CallArgs(nullptr); }

  bool is_raw_body() const { return args_ == nullptr; }
  // The member named `key`, or nullptr when absent (also when the arguments
  // are not an object).
  const Json* find(std::string_view key) const;

 private:
  explicit CallArgs(const Json* args) : args_(args) {}
  const Json* args_;
};

namespace detail {
std::string raw_body_reason(std::string_view command, std::string_view key);
std::string missing_key_reason(std::string_view command, std::string_view key);
}  // namespace detail

// A required argument. A null value is decoded like any other value (so it
// fails unless T is Json).
template <class T>
Result<T> take_arg(const CallArgs& call, std::string_view command, std::string_view key) {
  if (call.is_raw_body()) return fail(invalid_args(key, command, detail::raw_body_reason(command, key)));
  const Json* value = call.find(key);
  if (value == nullptr) return fail(invalid_args(key, command, detail::missing_key_reason(command, key)));
  auto r = decode<T>(*value);
  if (!r) return fail(invalid_args(key, command, r.error()));
  return r;
}

// An optional argument: absent or null gives no value.
template <class T>
Result<std::optional<T>> take_optional_arg(const CallArgs& call, std::string_view command, std::string_view key) {
  if (call.is_raw_body()) return fail(invalid_args(key, command, detail::raw_body_reason(command, key)));
  const Json* value = call.find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto r = decode<T>(*value);
  if (!r) return fail(invalid_args(key, command, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace bv::records
