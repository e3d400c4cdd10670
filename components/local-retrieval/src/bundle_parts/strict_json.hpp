#pragma once
// The strict JSON reader of the texts the store reads (synced-base manifests
// and parts, the text-recognition columns). A schema says what each position
// holds; the reader walks nlohmann-json's SAX events against it, so it never
// recurses and never keeps what it skips:
//   - one value with only JSON white space around it;
//   - keys in any order; a key the schema does not know is skipped with its
//     value (at any depth), even when it comes again;
//   - a known key given twice, a required key missing, a wrong type, null
//     where the field takes none, or an integer that is not a plain integer
//     of the field's width fails the whole text;
//   - ill-formed UTF-8 inside strings fails (the lexer checks it).
// What it gives holds only the schema's keys, every value of the right type.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace bv::local_retrieval::strict_json {

enum class Kind : std::uint8_t { string, boolean, u32, u64, i64, object, array };

struct Node;

struct Field {
  std::string_view key;
  const Node* node;
  bool required = true;
  bool nullable = false;  // null is taken (and kept as null)
};

struct Node {
  Kind kind;
  std::span<const Field> fields = {};  // for objects
  const Node* element = nullptr;       // for arrays
};

inline constexpr Node kString{Kind::string};
inline constexpr Node kBoolean{Kind::boolean};
inline constexpr Node kU32{Kind::u32};
inline constexpr Node kU64{Kind::u64};
inline constexpr Node kI64{Kind::i64};

// The description of a failure says what went wrong and at which line and
// column; it is plain printable ASCII of bounded length, so callers may show it.
std::expected<nlohmann::json, std::string> read(std::string_view text, const Node& schema);

}  // namespace bv::local_retrieval::strict_json
