/*
 * Pins the values and the exact error texts that come out of decoding JSON, from bare values
 * through enumerations and records to named call arguments and parser limits. JSON text is parsed
 * to a Json first, then goes through decode, decode_record or take_arg, and the result or its
 * error string is compared with a literal. The error wording is therefore part of the contract: a
 * reworded message fails here even if the same input is still refused. Small sample types stand in
 * for real records, and two name tables connect the sample enumerations to their wire names.
 */
#include <gtest/gtest.h>

#include "table.hpp"

#include <string>

#include "records/decode.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

using testing::Case;
using testing::parse;

// Turns either outcome into one comparable string. A success becomes "<decoded>", which equals
// none of the expected messages, so an input that decodes by surprise shows up as a plain mismatch
// and error() is read only after a failure.
template <class T>
std::string reason(std::string_view text) {
  auto r = decode<T>(parse(text));
  return r ? std::string("<decoded>") : r.error();
}

TEST(PlainValues, WrongTypesAndRangesGiveTheirReasons) {
  // Two failures are kept apart. A value of the wrong kind is an "invalid type", while an integer
  // outside the target's range is an "invalid value": 4294967296 is 2^32, one above the u32
  // maximum. A number written with a fraction or exponent counts as floating point even when it is
  // whole, so 1e3 is refused for u32 and reported as `1000.0`. A bad element fails the whole
  // vector with the element's own message, without its index.
  const Case cases[] = {
      {reason<std::string>("5"), "invalid type: integer `5`, expected a string"},
      {reason<std::string>("null"), "invalid type: null, expected a string"},
      {reason<std::string>("[1]"), "invalid type: sequence, expected a string"},
      {reason<std::string>("{}"), "invalid type: map, expected a string"},
      {reason<bool>("\"true\""), "invalid type: string \"true\", expected a boolean"},
      {reason<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {reason<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {reason<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {reason<std::uint32_t>("2.5"), "invalid type: floating point `2.5`, expected u32"},
      {reason<std::uint32_t>("5.0"), "invalid type: floating point `5.0`, expected u32"},
      {reason<std::uint32_t>("1e3"), "invalid type: floating point `1000.0`, expected u32"},
      {reason<std::uint32_t>("true"), "invalid type: boolean `true`, expected u32"},
      {reason<std::int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {reason<std::int64_t>("3.0"), "invalid type: floating point `3.0`, expected i64"},
      {reason<std::uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {reason<std::vector<std::string>>("null"), "invalid type: null, expected a sequence"},
      {reason<std::vector<std::string>>("[\"a\",1]"), "invalid type: integer `1`, expected a string"},
      {reason<std::vector<bool>>("[true,\"x\"]"), "invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PlainValues, InRangeValuesDecode) {
  // These sit on the edges of the ranges refused above: 4294967295 is 2^32 - 1 and the negative
  // i64 is its minimum. Null, an error for a plain string or sequence, becomes an empty optional,
  // and the spaces inside a string are kept.
  EXPECT_EQ(*decode<std::uint32_t>(parse("4294967295")), 4294967295u);
  EXPECT_EQ(*decode<std::int64_t>(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*decode<std::int64_t>(parse("-1")), -1);
  EXPECT_EQ(*decode<std::string>(parse("\"  5 \"")), "  5 ");
  EXPECT_TRUE(decode<std::vector<std::string>>(parse("[]"))->empty());
  EXPECT_EQ(*decode<std::optional<std::uint32_t>>(parse("null")), std::nullopt);
}

TEST(PlainValues, FoundStringsAreQuotedWithEscapes) {
  // Escapes are undone by the parser and put back by the error text. The JSON yields a"b\c, a line
  // break and d; the message must show that on one line, so the line break returns as a backslash
  // and an n, and the C++ literal doubles those backslashes again.
  EXPECT_EQ(reason<bool>(R"("a\"b\\c\nd")"), "invalid type: string \"a\\\"b\\\\c\\nd\", expected a boolean");
}

TEST(FloatDescriptions, ArePlainDecimalsWithAFraction) {
  // Exponents are written out in full and a whole number gains ".0", which lets a reader of an
  // error tell 3.0 from the integer 3. So 1e20 becomes a 1 with twenty zeros and ".0".
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"}, {2.5, "2.5"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000.0"}, {1e-7, "0.0000001"},
      {123.456, "123.456"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(plain_float_text(v), want) << v;
}

// Enumerator order must match the order of the names in the tables below, since position links the
// two: Mode::ClarifyOnly has value 1 and "clarify_only" is at index 1.
enum class Shape : std::uint8_t { Interview, Live };
enum class Mode : std::uint8_t { All, ClarifyOnly, Off };
}  // namespace BV_UNITY_ID
}  // namespace

// The unnamed namespace is closed before this point because a specialization has to be declared in
// a namespace that encloses the primary template. It also has to come before the first decode of
// the type that would instantiate it.
template <>
struct WireNames<BV_UNITY_ID::Shape> {
  static constexpr std::array<std::string_view, 2> names{"interview", "live"};
};
template <>
struct WireNames<BV_UNITY_ID::Mode> {
  static constexpr std::array<std::string_view, 3> names{"all", "clarify_only", "off"};
};

namespace {
namespace BV_UNITY_ID {

// An enumeration is accepted as a string or as an object whose single key is the variant and whose
// value is null.
TEST(Enumerations, NamesAndSingleKeyObjectsDecode) {
  EXPECT_EQ(*decode<Mode>(parse("\"clarify_only\"")), Mode::ClarifyOnly);
  EXPECT_EQ(*decode<Mode>(parse(R"({"off":null})")), Mode::Off);
  // The message lists two names as "`a` or `b`" but three as "one of". For objects, zero or two
  // keys fail on the count, an unknown key fails on the name, and a known key with a non-null
  // value fails on the value.
  const std::pair<std::string, std::string> cases[] = {
      {reason<Mode>("\"loud\""), "unknown variant `loud`, expected one of `all`, `clarify_only`, `off`"},
      {reason<Shape>("\"chat\""), "unknown variant `chat`, expected `interview` or `live`"},
      {reason<Shape>(R"({"chat":null})"), "unknown variant `chat`, expected `interview` or `live`"},
      {reason<Shape>(R"({"interview":null,"live":null})"), "invalid value: map, expected map with a single key"},
      {reason<Shape>("{}"), "invalid value: map, expected map with a single key"},
      {reason<Shape>("1"), "invalid type: integer `1`, expected string or map"},
      {reason<Shape>("null"), "invalid type: null, expected string or map"},
      {reason<Shape>(R"({"live":true})"), "invalid type: boolean `true`, expected unit variant"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

struct Page {
  std::uint32_t page = 0;
  std::string reason;
  std::optional<std::string> note;
  bool flag = false;
};

// The order of the fields here is also their position in the array form, so [4,"figure",null,true]
// fills page, reason, note and flag. Moving a field changes what existing arrays mean. An object
// may leave out note, because it is optional, and flag, because it is defaulted.
Result<Page> decode_page(const Json& v, Duplicates d = Duplicates::Ignore) {
  return decode_record(v, "Page", d, field("page", &Page::page), field("reason", &Page::reason),
                       field("note", &Page::note), defaulted("flag", &Page::flag));
}

TEST(Records, ObjectAndArrayForms) {
  // Keys come in an order unlike the declared one, and the unknown "extra" is skipped whatever it
  // holds.
  auto a = decode_page(parse(R"({"reason":"table","page":3,"extra":[1,{"x":2}]})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->page, 3u);
  EXPECT_EQ(a->reason, "table");
  EXPECT_EQ(a->note, std::nullopt);
  EXPECT_FALSE(a->flag);

  // An array may stop before the defaulted flag, but not before note: [1,"a"] fails below with
  // length 2, although an object may omit note. A null has to hold its place.
  auto b = decode_page(parse(R"([4,"figure","n"])"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->note, "n");
  auto c = decode_page(parse(R"([4,"figure",null,true])"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->flag);

  const std::pair<std::string, std::string> cases[] = {
      {decode_page(parse(R"({"page":1})")).error(), "missing field `reason`"},
      {decode_page(parse(R"({"page":"x"})")).error(), "invalid type: string \"x\", expected u32"},
      {decode_page(parse(R"([1])")).error(), "invalid length 1, expected struct Page with 4 elements"},
      {decode_page(parse(R"([1,"a"])")).error(), "invalid length 2, expected struct Page with 4 elements"},
      {decode_page(parse(R"([1,"a",null,false,5])")).error(), "invalid length 5, expected fewer elements in array"},
      {decode_page(parse(R"("page")")).error(), "invalid type: string \"page\", expected struct Page"},
      {decode_page(parse(R"({"flag":null,"page":1,"reason":"a"})")).error(),
       "invalid type: null, expected a boolean"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Records, TypeErrorsComeInTextOrderBeforeMissingFields) {
  // Three things are wrong here: note, page and the absent reason. The first bad value in the text
  // wins, although page is declared before note.
  EXPECT_EQ(decode_page(parse(R"({"note":5,"page":-1})")).error(), "invalid type: integer `5`, expected a string");
}

TEST(Records, RepeatedKeysInCallsKeepTheLastButDocumentsCanRefuseThem) {
  auto call = decode_page(parse(R"({"page":1,"reason":"a","page":2})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->page, 2u);
  // The parser accepts the repeated key; the refusal comes from the Duplicates argument given to
  // the record decoder. A caller that forgets it gets the last value, as above.
  auto doc = parse_document(R"({"page":1,"reason":"a","page":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(decode_page(*doc, Duplicates::Refuse).error(), "duplicate field `page`");
}

TEST(CallArguments, RequiredAndOptionalLookup) {
  Json args = parse(R"({"sourceId":"s","relativePath":5,"limit":null,"extra":1})");
  auto call = CallArgs::json(args);
  EXPECT_EQ(*take_arg<std::string>(call, "kept_file_read", "sourceId"), "s");
  // The inner decode error is kept whole and prefixed with the argument and command names.
  EXPECT_EQ(take_arg<std::string>(call, "kept_file_read", "relativePath").error(),
            "invalid args `relativePath` for command `kept_file_read`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(take_arg<std::string>(call, "kept_file_read", "contentHash").error(),
            "invalid args `contentHash` for command `kept_file_read`: command kept_file_read missing required key "
            "contentHash");
  // A null and an absent key both succeed with an empty optional. The required lookup below tells
  // them apart: a null limit is present, so it fails on its type and not as a missing key.
  EXPECT_EQ(*take_optional_arg<std::uint32_t>(call, "practice_weak_spots", "limit"), std::nullopt);
  EXPECT_EQ(*take_optional_arg<std::uint32_t>(call, "practice_weak_spots", "offset"), std::nullopt);
  EXPECT_EQ(take_arg<std::uint32_t>(call, "x", "limit").error(),
            "invalid args `limit` for command `x`: invalid type: null, expected u32");
  EXPECT_TRUE(take_arg<Json>(call, "x", "limit")->is_null());
  // Keys match exactly, case included.
  EXPECT_FALSE(take_arg<std::string>(call, "x", "sourceid"));
}

TEST(CallArguments, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  Json args = parse("[1,2]");
  auto call = CallArgs::json(args);
  // An array holds no keys, so lookups act as for an empty object.
  EXPECT_EQ(*take_optional_arg<std::string>(call, "c", "k"), std::nullopt);
  EXPECT_EQ(take_arg<std::string>(call, "c", "k").error(),
            "invalid args `k` for command `c`: command c missing required key k");
}

TEST(CallArguments, RawBodyFailsEveryJsonArgument) {
  // Unlike the array above, a bytes payload also fails the optional lookup, so it can't pass for
  // an omitted argument.
  auto call = CallArgs::raw_body();
  const std::string want =
      "invalid args `sourceId` for command `kept_file_read`: command kept_file_read expected a value for key "
      "sourceId but the IPC call used a bytes payload";
  EXPECT_EQ(take_arg<std::string>(call, "kept_file_read", "sourceId").error(), want);
  EXPECT_EQ(take_optional_arg<std::string>(call, "kept_file_read", "sourceId").error(), want);
}

TEST(Parsing, DeepNestingFailsCleanly) {
  // Ten megabytes of nested arrays inside an argument object.
  std::string text = "{\"update\":";
  // 5 * 1024 * 1024 opening brackets and as many closing ones make the ten megabytes. Parsing has
  // to stop at its depth limit, since one stack frame per level could otherwise exhaust the stack.
  const std::size_t depth = 5 * 1024 * 1024;
  text.append(depth, '[');
  text.append(depth, ']');
  text += "}";
  auto r = parse_call_args(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
  auto d = parse_document(text);
  ASSERT_FALSE(d);
}

TEST(Parsing, DepthLimitIsExactly127Levels) {
  // nest(2) gives "[[]]", so n is the exact number of levels.
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_document(nest(127)));
  EXPECT_FALSE(parse_document(nest(128)));
  EXPECT_TRUE(parse_call_args(nest(127)));
  EXPECT_FALSE(parse_call_args(nest(128)));
}

TEST(Parsing, NumbersKeepTheirWrittenKind) {
  // An integer has no negative zero, so "-0" is held as floating point and refused for u32, while
  // "0" decodes. Likewise 18446744073709551616 is 2^64, beyond 64-bit integers, and becomes a
  // double whose short decimal form ends in 2000.0. 1e400 exceeds even a double and fails in the
  // parser.
  EXPECT_EQ(reason<std::uint32_t>("-0"), "invalid type: floating point `-0.0`, expected u32");
  EXPECT_EQ(*decode<std::uint32_t>(parse("0")), 0u);
  EXPECT_EQ(reason<std::int64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected i64");
  EXPECT_FALSE(parse_call_args("[1e400]"));
  EXPECT_FALSE(parse_document("-1e400"));
}

TEST(Parsing, TrailingTextAndBadTextFail) {
  // A byte order mark is not skipped, and the byte FF can't occur in UTF-8. Whitespace may
  // surround the value, but a second value may not follow it.
  EXPECT_FALSE(parse_document("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_call_args("\"\xFF\""));
  EXPECT_TRUE(parse_document(" {\"a\":1}\r\n\t "));
  EXPECT_FALSE(parse_document("{\"a\":1} x"));
  EXPECT_FALSE(parse_document("{\"a\":1}{}"));
  EXPECT_FALSE(parse_call_args("{\"a\":"));
  EXPECT_FALSE(parse_call_args(""));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records
