#pragma once
// The strict reader and compact writer behind the stores' "index.json" files.
//
// Reading refuses: anything but space, tab, line feed or carriage return
// around the value (a byte-order mark included), nesting of 128 levels, a
// listed member of a record given twice, a missing required member, a wrong
// type, a number that is not a non-negative integer of its field's width.
// Members with other names are skipped. A record may also be given as an array
// of its members in order; an enumeration as its name or {"name":null}.
// Writing is compact JSON with the standard escapes; bytes that are not UTF-8
// are written as U+FFFD.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace bv::kept_conversations::index_json {

// Members keep their order, and a repeated member is kept twice so a record
// can refuse it.
using Doc = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 127;

Result<Doc> parse(std::string_view text);

Result<std::string> string_value(const Doc& v);
Result<bool> bool_value(const Doc& v);
Result<std::uint64_t> u64_value(const Doc& v);
Result<std::uint32_t> u32_value(const Doc& v);
// The index of v's name among `names` (a string, or an object whose one member
// is the name with a null value).
Result<std::size_t> enum_value(const Doc& v, const std::string_view* names, std::size_t count);

// The members of a record with the given names in order, nullptr for absent
// ones; the first `required` names must be present. In the array form only the
// optional trailing members may be left off.
template <std::size_t N>
Result<std::array<const Doc*, N>> record_members(const Doc& v, const std::array<std::string_view, N>& names,
                                                 std::size_t required);

// Calls each(name, value) for every member of an object; the error of each ends the walk.
template <class F>
Result<void> each_member(const Doc& v, F&& each) {
  if (!v.is_object()) return fail("expected a map");
  for (const auto& [name, value] : v.get_ref<const Doc::object_t&>()) {
    if (auto r = each(name, value); !r) return r;
  }
  return {};
}

// Appends a member to an object without looking for an earlier one of the same name.
void append_member(Doc& object, std::string name, Doc value);

std::string write(const Doc& doc);

// ---- template definition -----------------------------------------------------------

Result<void> record_shape_error(const Doc& v);

template <std::size_t N>
Result<std::array<const Doc*, N>> record_members(const Doc& v, const std::array<std::string_view, N>& names,
                                                 std::size_t required) {
  std::array<const Doc*, N> out{};
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const Doc::object_t&>()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != names[i]) continue;
        if (out[i] != nullptr) return fail("duplicate field `" + std::string(names[i]) + "`");
        out[i] = &value;
        break;
      }
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (out[i] == nullptr) return fail("missing field `" + std::string(names[i]) + "`");
    }
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.get_ref<const Doc::array_t&>();
    if (items.size() < required || items.size() > N) return fail("a record array of the wrong length");
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = &items[i];
    return out;
  }
  auto r = record_shape_error(v);
  return fail(std::move(r.error()));
}

}  // namespace bv::kept_conversations::index_json
