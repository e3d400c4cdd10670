#pragma once
// The compact JSON writer for everything sent to the front end.
//
// Records are written straight into one text buffer (128 bytes reserved
// first) in their declared key order: no document tree, no whitespace.
// write_value(w, v) is overloaded per value kind; a record R provides
// `void write_json(JsonWriter&, const R&)` and an enumeration a WireNames
// specialisation. The field helpers apply the presence rules:
//   field            always written; an empty std::optional writes null
//   field_if         omitted when absent
//   field_if_true    omitted when false
//   field_if_any     omitted when the list is empty
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "records/decode.hpp"
#include "records/json.hpp"

namespace bv::records {

// Shortest text that reads back to the same value, with ".0" on whole numbers
// ("2.0", "0.5", "1e20"); "null" for NaN and the infinities.
std::string float_text(double value);
std::string float_text(float value);

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Writes the separator, the quoted key and ":"; the value follows.
  void key(std::string_view name);

  void null() { atom("null"); }
  void boolean(bool v) { atom(v ? "true" : "false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(unsigned __int128 v);
  void f64(double v) { atom(float_text(v)); }
  void f32(float v) { atom(float_text(v)); }
  void string(std::string_view v);
  // Any JSON value, written compactly as it stands.
  void json(const Json& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_ += ',';
  }
  void atom(std::string_view text) {
    separate();
    out_ += text;
    need_comma_ = true;
  }
  void open(char c) {
    separate();
    out_ += c;
    need_comma_ = false;
  }
  void close(char c) {
    out_ += c;
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
};

// ---- values -------------------------------------------------------------------

inline void write_value(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(JsonWriter& w, const char* v) { w.string(v); }
inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_value(JsonWriter& w, double v) { w.f64(v); }
inline void write_value(JsonWriter& w, float v) { w.f32(v); }
inline void write_value(JsonWriter& w, unsigned __int128 v) { w.u128(v); }
inline void write_value(JsonWriter& w, const Json& v) { w.json(v); }

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void write_value(JsonWriter& w, I v) {
  if constexpr (std::is_signed_v<I>) w.i64(static_cast<std::int64_t>(v));
  else w.u64(static_cast<std::uint64_t>(v));
}

template <WireEnum E>
void write_value(JsonWriter& w, E v) {
  w.string(wire_name(v));
}

template <class T>
concept JsonRecord = requires(JsonWriter& w, const T& r) { write_json(w, r); };

template <JsonRecord R>
void write_value(JsonWriter& w, const R& r) {
  write_json(w, r);
}

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& element : list) write_value(w, element);
  w.end_array();
}

inline void write_value(JsonWriter& w, const std::vector<bool>& list) {
  w.begin_array();
  for (bool element : list) w.boolean(element);
  w.end_array();
}

// An object with one member per entry, in the map's (byte) order.
template <class T>
void write_value(JsonWriter& w, const std::map<std::string, T>& entries) {
  w.begin_object();
  for (const auto& [name, value] : entries) {
    w.key(name);
    write_value(w, value);
  }
  w.end_object();
}

// An absent value is null.
template <class T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v) write_value(w, *v);
  else w.null();
}

// A variant record: each alternative writes its own "kind" first.
template <class... Ts>
void write_value(JsonWriter& w, const std::variant<Ts...>& v) {
  std::visit([&w](const auto& alternative) { write_value(w, alternative); }, v);
}

// ---- keys ---------------------------------------------------------------------

template <class T>
void field(JsonWriter& w, std::string_view key, const T& v) {
  w.key(key);
  write_value(w, v);
}

template <class T>
void field_if(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) field(w, key, *v);
}

inline void field_if_true(JsonWriter& w, std::string_view key, bool v) {
  if (v) field(w, key, true);
}

template <class T>
void field_if_any(JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  if (!v.empty()) field(w, key, v);
}

// The whole text of one value.
template <class T>
std::string to_json(const T& v) {
  JsonWriter w;
  write_value(w, v);
  return w.take();
}

}  // namespace bv::records
