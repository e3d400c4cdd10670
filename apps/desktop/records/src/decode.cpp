#include "records/decode.hpp"

#include <fmt/format.h>

namespace bv::records {

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  std::string expected;
  if (count == 0) {
    expected = "there are no variants";
    return fmt::format("unknown variant `{}`, {}", name, expected);
  }
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::size_t> decode_variant_index(const Json& value, const std::string_view* names, std::size_t count) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.size() != 1) return fail(invalid_value("map", "map with a single key"));
    name = &members.front().first;
  } else {
    return fail(invalid_type(value, "string or map"));
  }
  std::size_t index = count;
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == *name) {
      index = i;
      break;
    }
  }
  if (index == count) return fail(unknown_variant(*name, names, count));
  if (value.is_object()) {
    const Json& payload = value.get_ref<const Json::object_t&>().front().second;
    if (!payload.is_null()) return fail(invalid_type(payload, "unit variant"));
  }
  return index;
}

const Json* CallArgs::find(std::string_view key) const {
  if (args_ == nullptr || !args_->is_object()) return nullptr;
  for (const auto& member : args_->get_ref<const Json::object_t&>()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

namespace detail {

std::string raw_body_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace detail
}  // namespace bv::records
