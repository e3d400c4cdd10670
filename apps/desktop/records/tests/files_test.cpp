/*
 * Pins how five kinds of JSON text are read and written: the platforms manifest, update
 * preferences, staged update details, and the indexes of kept items and originals. Strict parsers
 * return an error, while their lenient companions turn unreadable text into a fallback such as an
 * empty list, an empty index or automatic installation switched on. The tests show one bad part
 * discarding the whole text, not just the entry that holds it. Written text is compared exactly,
 * and some of it is read back to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "records/files.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

TEST(PlatformsManifest, BuiltInTextParsesToItsFiveLines) {
  // The byte count covers the whole built-in text, so an edit outside the five lines also has to
  // be matched here.
  EXPECT_EQ(kPlatformsManifest.size(), 2826u);
  auto file = parse_platforms_file(kPlatformsManifest);
  ASSERT_TRUE(file) << file.error();
  const std::vector<PlatformLine> want{
      {"macos-aarch64", "macos", "aarch64", "supported", "14.4"},
      {"macos-x86_64", "macos", "x86_64", "not tested", "14.4"},
      {"windows11-x86_64", "windows", "x86_64", "supported", "22000"},
      {"windows10-x86_64", "windows", "x86_64", "not tested", "10240"},
      {"linux-x86_64", "linux", "x86_64", "coming soon", "2.39"},
  };
  EXPECT_EQ(file->lines, want);
}

TEST(PlatformsManifest, ReadingRules) {
  // A line may be an object or an array, mixed freely. A null, an absent key and an array that
  // stops early all give no minimum version, and unknown keys such as claim are ignored.
  auto lines = [](std::string_view text) { return platform_lines_or_empty(text); };
  auto one = lines(R"({"$comment":"x","freeDiskMb":{"models":1000},"lines":[
      {"id":"a","platform":"linux","arch":"x86_64","status":"supported","minVersion":null,"claim":null},
      {"id":"b","platform":"linux","arch":"x86_64","status":"supported"},
      ["c","linux","x86_64","not tested"],
      ["d","linux","x86_64","not tested","2.31"]]})");
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[0].min_version, std::nullopt);
  EXPECT_EQ(one[1].min_version, std::nullopt);
  EXPECT_EQ(one[2].min_version, std::nullopt);
  EXPECT_EQ(one[3].min_version, "2.31");
  // Any of these makes the whole manifest unreadable.
  const char* broken[] = {
      R"({"lines":[{"id":"a","platform":"linux","arch":"x86_64"}]})",                              // no status
      R"({"lines":[{"id":"a","id":"b","platform":"l","arch":"x","status":"s"}]})",                  // key twice
      R"({"lines":[{"id":"a","platform":"l","arch":"x","status":"s"}]} x)",                         // trailing text
      R"({"lines":[["a","l","x","s",null,"extra"]]})",                                               // surplus value
      R"({"lines":[{"id":1,"platform":"l","arch":"x","status":"s"}]})",                              // wrong type
      R"({"comment":"no lines"})",                                                                   // no lines
      R"({"lines":null})",
      "",
  };
  for (const char* text : broken) EXPECT_TRUE(lines(text).empty()) << text;
}

TEST(UpdatePrefs, ReadAndWrite) {
  // The text has no spaces, so its size is fixed: 21 bytes with true, and one more for the longer
  // false.
  EXPECT_EQ(Prefs{true}.serialize(), R"({"auto_install":true})");
  EXPECT_EQ(Prefs{true}.serialize().size(), 21u);
  EXPECT_EQ(Prefs{false}.serialize(), R"({"auto_install":false})");
  EXPECT_EQ(Prefs{false}.serialize().size(), 22u);
  // The fallback is true, so installation is switched off only by text that reads without error.
  // Even false given twice counts as true, because a repeated key makes the text unreadable. The
  // array form [false] is readable and does switch it off.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"auto_install":false})", false},
      {R"({"auto_install":true,"other":[1,2]})", true},
      {R"({"auto_install":"false"})", true},  // malformed counts as true
      {R"({"auto_install":null})", true},
      {R"({"auto_install":false,"auto_install":false})", true},
      {"[false]", false},
      {"not json", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(prefs_or_default(text).auto_install, want) << text;
  // The strict parser reports the malformed value that the lenient reader above hides behind true.
  EXPECT_FALSE(parse_prefs(R"({"auto_install":"false"})"));
}

TEST(StagedUpdate, ReadAndWrite) {
  // The signature holds quotes, a line break and a backslash, the characters that must be escaped
  // in JSON. The raw literal below shows them as they stand in the file, and reading that text
  // back must give an equal value.
  StagedMeta meta{"0.12.0", "untrusted comment: \"sig\"\nRWQ\\x"};
  EXPECT_EQ(meta.serialize(), R"({"version":"0.12.0","signature":"untrusted comment: \"sig\"\nRWQ\\x"})");
  EXPECT_EQ(staged_meta_or_none(meta.serialize()), meta);
  EXPECT_EQ(staged_meta_or_none(R"({"signature":"s","version":"v"})"), (StagedMeta{"v", "s"}));
  EXPECT_EQ(staged_meta_or_none(R"({"version":"v"})"), std::nullopt);
  EXPECT_EQ(staged_meta_or_none(R"({"version":"v","signature":null})"), std::nullopt);
  EXPECT_EQ(staged_meta_or_none(""), std::nullopt);
}

TEST(KeptIndexFile, ReadingRules) {
  // Entries come as objects or arrays, and a kind may be a string or a single-key object with
  // null. A repeated entry key is allowed and the later one wins, so note:n1 ends with 6 and 11,
  // unlike a repeated field inside a record. The large size is 2^64 - 1, the top of the unsigned
  // range.
  auto index = kept_index_or_empty(R"({"entries":{
      "note:n1":{"kind":"note","id":"n1","kept_at_ms":5,"turns":0,"stored_bytes":10},
      "conversation:c1":["conversation","c1",7,12,99,true],
      "screenshot:s1":{"kind":{"screenshot":null},"id":"s1","kept_at_ms":1,"turns":0,"stored_bytes":18446744073709551615},
      "note:n1":{"kind":"note","id":"n1","kept_at_ms":6,"turns":0,"stored_bytes":11}}})");
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entries.at("note:n1"), (KeptMeta{KeptKind::Note, "n1", 6, 0, 11, false}));  // later one kept
  EXPECT_EQ(index.entries.at("conversation:c1"), (KeptMeta{KeptKind::Conversation, "c1", 7, 12, 99, true}));
  EXPECT_EQ(index.entries.at("screenshot:s1").kind, KeptKind::Screenshot);
  EXPECT_EQ(index.entries.at("screenshot:s1").stored_bytes, UINT64_MAX);

  // An absent pinned means false, but a null one is an error. 4294967296 is 2^32, too large for
  // turns, and 1.0 and 1e3 are refused as floating point although whole. In the row with "ok:a",
  // the good entry is lost along with the bad one.
  const char* broken[] = {
      R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":1,"pinned":null}}})",
      R"({"entries":{"x:n":{"kind":"video","id":"n","kept_at_ms":1,"turns":0,"stored_bytes":1}}})",
      R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":-1,"turns":0,"stored_bytes":1}}})",
      R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":1,"turns":4294967296,"stored_bytes":1}}})",
      R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":1.0,"turns":0,"stored_bytes":1}}})",
      R"({"entries":{"note:n":{"kind":"note","id":"n","kept_at_ms":1e3,"turns":0,"stored_bytes":1}}})",
      R"({"entries":{"note:n":{"kind":"note","id":"n","turns":0,"stored_bytes":1}}})",
      R"({"entries":{"ok:a":{"kind":"note","id":"a","kept_at_ms":1,"turns":0,"stored_bytes":1},"bad":5}})",
      R"({"entries":[]})",
      R"({})",
  };
  for (const char* text : broken) {
    EXPECT_FALSE(parse_kept_index(text)) << text;
    EXPECT_TRUE(kept_index_or_empty(text).entries.empty()) << text;
  }
}

TEST(KeptIndexFile, WritesInByteOrderAndReadsBack) {
  KeptIndex index;
  // The key is the kind's wire name, a colon and the id, here "note:b". It is inserted first but
  // written second, because output follows the byte order of the keys.
  index.entries[kept_item_key(KeptKind::Note, "b")] = {KeptKind::Note, "b", 2, 0, 3, true};
  index.entries[kept_item_key(KeptKind::Conversation, "Z")] = {KeptKind::Conversation, "Z", 1, 4, 5, false};
  const std::string text = index.serialize();
  EXPECT_EQ(text,
            R"({"entries":{"conversation:Z":{"kind":"conversation","id":"Z","kept_at_ms":1,"turns":4,"stored_bytes":5,"pinned":false},)"
            R"("note:b":{"kind":"note","id":"b","kept_at_ms":2,"turns":0,"stored_bytes":3,"pinned":true}}})");
  EXPECT_EQ(parse_kept_index(text)->entries, index.entries);
}

TEST(OriginalsIndexFile, ReadingRulesAndWriting) {
  auto index = originals_index_or_empty(R"({"entries":{
      "d2":{"knowledge_base_id":"kb","bytes":10,"stored_bytes":12,"last_opened_ms":3},
      "d1":["kb","20","22",4]}})");
  EXPECT_TRUE(index.entries.empty());  // "20" is a string: the whole index is unreadable

  // The array form lists the knowledge base id, bytes, stored bytes and last opened time in that
  // order. Pins collapse into a sorted set, so d2, d1, d2 is written back as d1, d2.
  auto ok = parse_originals_index(R"({"entries":{
      "d2":{"knowledge_base_id":"kb","bytes":10,"stored_bytes":12,"last_opened_ms":3},
      "d1":["kb",20,22,4]},"pinned":["d2","d1","d2"]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pinned, (std::set<std::string>{"d1", "d2"}));
  EXPECT_EQ(ok->entries.at("d1"), (OriginalsEntry{"kb", 20, 22, 4}));
  EXPECT_EQ(ok->serialize(),
            R"({"entries":{"d1":{"knowledge_base_id":"kb","bytes":20,"stored_bytes":22,"last_opened_ms":4},)"
            R"("d2":{"knowledge_base_id":"kb","bytes":10,"stored_bytes":12,"last_opened_ms":3}},"pinned":["d1","d2"]})");

  // Absent pins mean none, while a null is refused below. The outer record has an array form too:
  // [{}] gives empty entries and leaves the pins off.
  auto no_pins = parse_originals_index(R"({"entries":{}})");
  ASSERT_TRUE(no_pins);
  EXPECT_TRUE(no_pins->pinned.empty());
  auto array_form = parse_originals_index(R"([{}])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_FALSE(parse_originals_index(R"({"entries":{},"pinned":null})"));
  EXPECT_FALSE(parse_originals_index(R"({"entries":{},"pinned":[1]})"));
  EXPECT_TRUE(originals_index_or_empty("{").entries.empty());
}

TEST(Documents, NestingOf128LevelsIsUnreadable) {
  auto nested = [](std::size_t depth) {
    // {"auto_install":true,"x":[[...]]} with the object as the first level.
    return R"({"auto_install":false,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The text says false and the fallback is true, so the result tells whether it was read: 127
  // levels are, and 128 fall back.
  EXPECT_FALSE(prefs_or_default(nested(127)).auto_install);
  EXPECT_TRUE(prefs_or_default(nested(128)).auto_install);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records
