/*
 * Checks the text form of the index in both directions, and what opening a store does when its
 * index cannot be read. The format tests work on strings alone: parse_kept_index gives an empty
 * result for a refused text, and an accepted one is compared with the expected entries as a whole
 * map. The last test puts bad texts on disk and opens a store over each.
 */
#include <gtest/gtest.h>

#include "kept-conversations/kept_store.hpp"
#include "store_test_dir.hpp"

namespace bv::kept_conversations {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kEntry = R"({"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33})";

// The entry goes in unchanged, so a caller can pass an object, an array or a malformed value under
// the fixed key "note:n".
std::string with_entry(std::string_view entry) { return R"({"entries":{"note:n":)" + std::string(entry) + "}}"; }

TEST(KeptIndexFormat, ReadsTheWrittenFormAndItsAllowedVariants) {
  Index index;
  // The same values as kEntry, in the order kind, id, time, turns, bytes, pinned. The fingerprint
  // is left at its default.
  index.entries["note:n"] = {KeptKind::Note, "n", 1, 0, 33, false};
  EXPECT_EQ(parse_kept_index(index.serialize())->entries, index.entries);
  const std::string readable[] = {
      with_entry(kEntry),                                                                               // no "pinned"
      with_entry(R"({"pinned":false,"extra":[1,{"x":2}],"stored_bytes":33,"turns":0,"kept_at_ms":1,"id":"n","kind":"note"})"),
      " \t\r\n" + with_entry(kEntry) + " \n",
      R"({"other":1,"entries":{"note:n":["note","n",1,0,33]}})",
  };
  for (const auto& text : readable) {
    auto parsed = parse_kept_index(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->entries, index.entries) << text;
  }
  // The member name is the key as it stands.
  EXPECT_TRUE(parse_kept_index(R"({"entries":{"odd key":)" + std::string(kEntry) + "}}")->entries.contains("odd key"));
}

// An array entry has no place for the fingerprint: one with a seventh element is among the refused
// cases of the next test.
TEST(KeptIndexFormat, TheKeyFingerprintIsReadByNameOnly) {
  Index index;
  index.entries["note:n"] = {KeptKind::Note, "n", 1, 0, 33, false, "00ff00ff00ff00ff"};
  EXPECT_EQ(index.serialize(),
            R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33,"pinned":false,"key_id":"00ff00ff00ff00ff"}}})");
  EXPECT_EQ(parse_kept_index(index.serialize())->entries, index.entries);
  EXPECT_EQ(parse_kept_index(with_entry(R"({"key_id":"k","kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33})"))
                ->entries.at("note:n").key_id,
            "k");
  // A repeated member is refused even where each value alone would be valid, and so is a number in
  // place of the string.
  for (const char* entry : {R"({"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33,"key_id":"a","key_id":"b"})",
                            R"({"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33,"key_id":7})"})
    EXPECT_FALSE(parse_kept_index(with_entry(entry))) << entry;
}

TEST(KeptIndexFormat, HostileFilesAreUnreadable) {
  // The brackets balance, so this is well-formed JSON and only its depth can get it refused. A
  // parser that recursed once per level could run out of stack here.
  const std::string deep = R"({"entries":{},"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const std::string huge_string = R"({"entries":{},"x":")" + std::string(10 << 20, 'a') + "\"}";
  // The numbers sit just past their ranges: 18446744073709551616 is 2^64 and 4294967296 is 2^32. A
  // lone surrogate and a raw 0xff byte stand for text that is not valid Unicode.
  const std::string cases[] = {
      "",
      "not json",
      "\xEF\xBB\xBF" R"({"entries":{}})",
      R"({"entries":{}} x)",
      R"({"entries":{}}{})",
      R"({"entries":{},"entries":{}})",
      with_entry(R"({"kind":"note","kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33})"),
      with_entry(R"({"kind":"video","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33})"),
      with_entry(R"({"kind":"note","id":"n","kept_at_ms":18446744073709551616,"turns":0,"stored_bytes":33})"),
      with_entry(R"({"kind":"note","id":"n","kept_at_ms":-0,"turns":0,"stored_bytes":33})"),
      with_entry(R"({"kind":"note","id":"n","kept_at_ms":1,"turns":4294967296,"stored_bytes":33})"),
      with_entry(R"({"kind":"note","id":7,"kept_at_ms":1,"turns":0,"stored_bytes":33})"),
      with_entry(R"(["note","n",1,0,33,false,"surplus"])"),
      with_entry(R"({"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":33,"pinned":"yes"})"),
      R"({"entries":{"note:n":)" + std::string(kEntry) + "}",
      R"({"entries":"none"})",
      R"({"entries":{"bad":"\ud800"}})",
      "{\"entries\":{\"n\xff\":" + std::string(kEntry) + "}}",
      deep,
      huge_string + "x",
  };
  // Some of these texts are megabytes long, so a failure prints only the first 80 characters.
  for (const auto& text : cases) EXPECT_FALSE(parse_kept_index(text)) << text.substr(0, 80);
  // Size alone is no fault: a 10 MB member that is skipped still reads.
  EXPECT_TRUE(parse_kept_index(huge_string));
}

TEST(KeptIndexFormat, AHostileIndexOpensAnEmptyStoreAndIsSetAside) {
  store_test::TempDir dir;
  const std::string deep = std::string(1 << 20, '[');
  for (const std::string& text : {std::string("{"), deep, std::string(10 << 20, ' ') + "x"}) {
    store_test::write_text(dir.path() / "index.json", text);
    auto s = open_kept_store(dir.path(), store_test::test_key());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->index().entries.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index.json"));
    // Equal sizes show that the file was set aside at its full length.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "index.json.damaged"), text.size());
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::kept_conversations
