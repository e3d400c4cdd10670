/*
 * Reads and writes the JSON tree behind an item index, strictly on the way in. parse turns text
 * into a tree that still holds repeated members, the value readers each take one typed value out
 * of a node, and append_member and write go the other way. A refused value comes back as a failed
 * Result naming what was found.
 */
#include "kept-conversations/index_json.hpp"

#include "base/json_tree_builder.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace bv::kept_conversations::index_json {
namespace {


std::string kind_of(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::null: return "null";
    case Doc::value_t::boolean: return "a boolean";
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned: return "an integer";
    case Doc::value_t::number_float: return "a float";
    case Doc::value_t::string: return "a string";
    case Doc::value_t::array: return "a sequence";
    case Doc::value_t::object: return "a map";
    default: return "bytes";
  }
}

std::string wrong_type(const Doc& v, std::string_view expected) {
  return "invalid type: " + kind_of(v) + ", expected " + std::string(expected);
}

}  // namespace

// The target must already be an object, as from Doc::object(), since get_ref throws on another
// type. Names are not compared: one added twice is written twice.
void append_member(Doc& object, std::string name, Doc value) {
  // ordered_map is a vector of members: appending keeps repeats and costs no search.
  auto& members = object.get_ref<Doc::object_t&>();
  members.std::vector<Doc::object_t::value_type>::emplace_back(std::move(name), std::move(value));
}

Result<Doc> parse(std::string_view text) {
  // The library would skip a byte-order mark; the format allows only whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected a value at the start");
  // Repeated members are kept, so a record can refuse them.
  JsonTreeBuilder<Doc> builder(kMaxDepth, true);
  // The last argument makes the parse strict, so text after the first complete value, as in {} x,
  // is a failure.
  const bool ok =
      Doc::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.failed()) return fail("not a readable JSON document");
  return builder.take();
}

Result<std::string> string_value(const Doc& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(wrong_type(v, "a string"));
}

Result<bool> bool_value(const Doc& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(wrong_type(v, "a boolean"));
}

// is_number_integer also holds for unsigned values, so the unsigned test has to come first. A
// float such as 5.0 is refused, not rounded.
Result<std::uint64_t> u64_value(const Doc& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail("invalid value: a negative integer, expected u64");
  return fail(wrong_type(v, "u64"));
}

Result<std::uint32_t> u32_value(const Doc& v) {
  auto u = u64_value(v);
  if (!u) return fail(std::move(u.error()));
  // Without this check the cast would wrap: 4294967296 would come back as 0.
  if (*u > std::numeric_limits<std::uint32_t>::max()) return fail("invalid value: an integer, expected u32");
  return static_cast<std::uint32_t>(*u);
}

// Accepts a plain name or a map with that name as its single key and null as its value: "note" and
// {"note": null} mean the same. The result is the position in names, so callers that cast it to an
// enum depend on the order of that table.
Result<std::size_t> enum_value(const Doc& v, const std::string_view* names, std::size_t count) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& members = v.get_ref<const Doc::object_t&>();
    if (members.size() != 1) return fail("invalid value: map, expected map with a single key");
    if (!members.front().second.is_null()) return fail(wrong_type(members.front().second, "unit variant"));
    name = &members.front().first;
  } else {
    return fail(wrong_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == *name) return i;
  }
  return fail("unknown variant `" + *name + "`");
}

Result<void> record_shape_error(const Doc& v) { return fail(wrong_type(v, "a record")); }

// Compact, on one line. Invalid UTF-8 becomes the replacement character, where the library's
// default would throw.
std::string write(const Doc& doc) { return doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

}  // namespace bv::kept_conversations::index_json
