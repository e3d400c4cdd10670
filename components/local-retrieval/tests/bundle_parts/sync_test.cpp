// The sync protocol end to end: signed manifests and part texts made apart
// from the library, staged part by part and swapped into the store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bundle_parts/bundle_builder.hpp"
#include "local-retrieval/bundle_parts/sync.hpp"
#include "local-retrieval/store/bundles.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::Base;
using testing::BundleSigner;
using testing::chunk_json;
using testing::make_base;
using testing::part_json;
using testing::plain_base;
using testing::plain_chunks;
using testing::column;
using testing::scalar;

// Folds a result into one string, "ok" or the error's text, so that a failing call can be compared
// with its exact message in one line. The value of a success is dropped.
template <typename T>
std::string message_of(const BundleResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Gives each test its own directory and an open store in it. The helpers read the tables by SQL,
// so a test sees what was really written and not only what the library reports.
class BundleSync : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old store must go first. make_unique opens the new one before the assignment would drop
    // the old, and the file would be open twice for a while.
    store_.reset();
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
  }
  // The same signer has to stand behind the manifests of the test bases, or begin would refuse
  // them.
  const std::string& key() { return BundleSigner::shared().public_key_hex(); }
  // Begins, stages every part and finishes.
  void sync(const std::string& id, const Base& base, std::optional<std::int64_t> pin = std::nullopt) {
    auto begun = bundle_begin(*store_, id, base.manifest, key());
    // A failed ASSERT leaves only this helper. The calling test goes on with the failure recorded,
    // so its later checks may fail as a consequence.
    ASSERT_TRUE(begun.has_value()) << begun.error().message();
    // Ascending order is required, because the staging accepts only the part it expects next.
    for (std::uint32_t i = 0; i < base.parts.size(); ++i) {
      auto staged = bundle_stage_part(*store_, id, i, base.parts[i]);
      ASSERT_TRUE(staged.has_value()) << staged.error().message();
    }
    // Without a pin the finish deletes the replaced rows. With one, rows that a reader at that
    // version still sees stay in the table, marked as removed.
    auto done = bundle_finish(*store_, id, "Team base", pin);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  std::string q(const std::string& sql) { return scalar(store_->db(), sql); }
  // The ordinal the staging waits for, which is also the number of parts staged so far. 999 stands
  // for no readable staging and equals no ordinal expected in these tests.
  std::uint32_t next_part(const std::string& id) {
    auto s = bundle_load_staging(*store_, id);
    return s ? s->next_part : 999;
  }
  // The live rows of a base and whether the full-text index finds a word.
  std::string live(const std::string& id) {
    // Rows kept for a pinned reader have version_removed set and are left out here. The count
    // comes back as text, so tests compare it with strings such as "6".
    return q("SELECT COUNT(*) FROM chunks WHERE source_id = '" + id + "' AND version_removed IS NULL");
  }
  // Asks the index alone, with no join to chunks, so an entry left behind by a deleted chunk would
  // still be counted.
  std::string fts(const std::string& word) {
    return q("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH '" + word + "'");
  }

  // Declared before store_, so it is destroyed after it and the directory outlives the open
  // database.
  testing::TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

// Follows one base of 3 + 2 + 1 chunks through begin, stage and finish, then checks each table the
// finish fills. The code chunk and the paged chunk carry optional fields that the plain ones lack.
TEST_F(BundleSync, ABaseOfSeveralPartsLandsWithVectorsCodesAndTextIndex) {
  std::string code = chunk_json("code-1", "src/lib.rs", "fn parse_header_value() {}",
                                R"(,"page":null,"code":{"language":"rust","line_start":3,"line_end":9})");
  // The searched text is 11 characters long, so exactly the pair is swapped. A negative ordinal
  // shows that the sign survives the staging table and the swap.
  code.replace(code.find(R"("ordinal":0)"), 11, R"("ordinal":-2)");
  std::string paged = chunk_json("scan-1", "scan.pdf", "scanned page words", R"(,"page":4,"read_with_cloud":true)");
  auto first = plain_chunks("kb", 3);
  Base base = make_base("kb", {part_json(first), part_json({code, paged}), part_json(plain_chunks("more", 1))}, {}, 42);

  auto begun = bundle_begin(*store_, "kb", base.manifest, key());
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  EXPECT_EQ(begun->parts.size(), 3U);
  EXPECT_EQ(next_part("kb"), 0U);
  // The staging row holds the manifest as the library writes it from the parsed value. Later stage
  // and finish calls work from this row.
  EXPECT_EQ(q("SELECT manifest_json FROM bundle_staging"), stored_manifest_json(*begun));
  std::vector<std::uint64_t> staged;
  // A failed stage becomes 0 here, which no part of this base holds, so the comparison below would
  // show it.
  for (std::uint32_t i = 0; i < 3; ++i) staged.push_back(bundle_stage_part(*store_, "kb", i, base.parts[i]).value_or(0));
  EXPECT_EQ(staged, (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(live("kb"), "0");  // nothing searchable before the finish

  // The summary holds the index version 42 given to make_base, then the chunks, then the distinct
  // files.
  auto done = bundle_finish(*store_, "kb", "Team base");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, (BundleSyncSummary{42, 6, 5}));  // kb/a.md kb/b.md src/lib.rs scan.pdf more/a.md
  // The first sync of a source ends at version 2, and its chunks carry the same number in
  // version_added.
  EXPECT_EQ(q("SELECT display_path || ' ' || sync_mode || ' ' || chunk_count || ' ' || file_count || ' ' || "
              "current_version FROM sources"),
            "Team base full 6 5 2");
  // In SQL a NULL makes the whole concatenation NULL, hence the IFNULL around each optional
  // column. For code-1 the language and lines join to "rust3-9"; for the others one NULL inside
  // turns the group into "-".
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || origin || ' ' || ordinal || ' ' || IFNULL(page, '-') || ' ' || "
                                 "IFNULL(code_language || code_line_start || '-' || code_line_end, '-') || ' ' || "
                                 "read_with_cloud || ' ' || version_added FROM chunks WHERE id IN ('code-1', 'scan-1', "
                                 "'kb-0') ORDER BY id"),
            (std::vector<std::string>{"code-1 synced_bundle -2 - rust3-9 0 2", "kb-0 synced_bundle 0 - - 0 2",
                                      "scan-1 synced_bundle 0 4 - 1 2"}));
  // 24 hex digits are 12 bytes, so three floats of four bytes each, stored raw without a length or
  // header.
  EXPECT_EQ(q("SELECT hex(embedding) FROM chunk_vectors WHERE chunk_id = 'kb-1'"), "0000803E000000BF0000803F");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunk_quant WHERE source_id = 'kb'"), "6");
  EXPECT_EQ(fts("scanned"), "1");
  // "header" occurs only inside parse_header_value, so the code index must hold the pieces of an
  // identifier and not just the whole name.
  EXPECT_EQ(q("SELECT COUNT(*) FROM code_terms_fts WHERE code_terms_fts MATCH 'header'"), "1");
  // Two counts joined as text: "00" means that both staging tables are empty once the finish
  // succeeds.
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging") + q("SELECT COUNT(*) FROM bundle_staging_chunks"), "00");
  EXPECT_EQ(*store_bundle_source_ids(*store_), (std::vector<std::string>{"kb"}));
  testing::expect_intact(store_->db());
}

// Walks through the checks of a part in turn: its place in the order, its bytes against the signed
// hash, then its content. Each refusal must leave both the expected ordinal and the staged rows as
// they were.
TEST_F(BundleSync, EveryPartCheckFailsWithItsTextAndStagesNothing) {
  auto chunks = plain_chunks("kb", 10);
  std::string good = part_json(chunks);
  std::string nine = part_json(std::vector<std::string>(chunks.begin(), chunks.begin() + 9));
  // The text of nine chunks is signed with a count of 10, so its bytes match and only the count
  // check can refuse it. The 0 keeps the real count of the first part, which stages as 10 below.
  Base base = make_base("kb", {good, nine}, {0, 10});  // the second entry announces 10

  ASSERT_TRUE(bundle_begin(*store_, "kb", base.manifest, key()).has_value());
  std::string changed = good;
  // Keeps the length, so a check of the size alone would let this text through.
  changed[changed.find("words")] = 'W';
  const std::string mismatch = "bundle part 0 does not match its signed hash -- corrupt or tampered download";
  struct Case {
    std::string name;
    std::uint32_t ordinal;
    std::string text;
    std::string message;
  };
  // Part 7 has no manifest entry at all, yet gets the same order message as part 1. A trailing
  // space would not matter to a JSON reader, but the hash covers the exact bytes.
  const std::vector<Case> before = {
      {"part 1 first", 1, nine, "bundle part 1 is not the part expected next (0)"},
      {"beyond the last part", 7, good, "bundle part 7 is not the part expected next (0)"},
      {"one byte changed", 0, changed, mismatch},
      {"a trailing space", 0, good + " ", mismatch},
      {"a byte short", 0, good.substr(1), mismatch},
  };
  for (const auto& c : before) {
    EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", c.ordinal, c.text)), c.message) << c.name;
    // Still 0 after each refusal, so the cases do not influence one another and the good text can
    // be staged afterwards.
    EXPECT_EQ(next_part("kb"), 0U) << c.name;
  }
  ASSERT_EQ(bundle_stage_part(*store_, "kb", 0, good).value_or(0), 10U);
  // A part already staged is not accepted twice, even with the right bytes; otherwise its chunks
  // would be stored double.
  EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", 0, good)), "bundle part 0 is not the part expected next (1)");
  EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", 1, nine)),
            "bundle manifest is not valid JSON: part 1 holds 9 chunks, its manifest entry 10");
  EXPECT_EQ(next_part("kb"), 1U);
  // The 10 rows are those of part 0. None of the nine chunks of the refused part stayed behind.
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "10");

  // Texts that match their signed entries but not the part format, each in
  // a base of its own.
  auto with_vector = [&](int at, const std::string& vector) {
    // Works on a copy, since the lambda captures by reference and the next case needs the
    // untouched list.
    auto c = chunks;
    c[at] = chunk_json("kb-" + std::to_string(at), "kb/a.md", "x", "", vector);
    return part_json(c);
  };
  const std::string not_f32s = "has a malformed embedding_base64 field -- not valid base64 or not a whole number of f32s";
  // The first vector has 6 characters and lacks its padding. The second is valid base64 of 8
  // characters with one "=", so 5 bytes, which is no multiple of 4. The other two texts leave
  // brackets open and repeat a key.
  for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
           {with_vector(2, "AACAPw"), "chunk kb-2 " + not_f32s},
           {with_vector(4, "AACAPwA="), "chunk kb-4 " + not_f32s},
           {"{\"chunks\":[" + std::string(40, '['), "bundle manifest is not valid JSON: "},
           {R"({"chunks":[],"chunks":[]})", "bundle manifest is not valid JSON: "},
       }) {
    Base one = make_base("kb", {text}, {10});
    // Beginning again for the same base replaces the running staging: the 10 rows staged above are
    // gone, and the count at the end of each round is 0.
    ASSERT_TRUE(bundle_begin(*store_, "kb", one.manifest, key()).has_value());
    auto r = bundle_stage_part(*store_, "kb", 0, text);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the JSON reader adds its own detail after the prefix.
    EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
    EXPECT_EQ(next_part("kb"), 0U);
    EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "0");
  }
}

// Calls made at the wrong time: before a begin, with parts still missing, with a damaged staging
// row, and after the store was reopened.
TEST_F(BundleSync, MissingPartsAndUnstartedSyncs) {
  Base base = plain_base("kb", "kb", {2, 2, 2, 2, 2});
  EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", 0, base.parts[0])),
            "no bundle is being synced for this knowledge base");
  EXPECT_EQ(message_of(bundle_finish(*store_, "kb", "Team base")), "no bundle is being synced for this knowledge base");

  ASSERT_TRUE(bundle_begin(*store_, "kb", base.manifest, key()).has_value());
  for (std::uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(bundle_stage_part(*store_, "kb", i, base.parts[i]).has_value());
  // A finish that comes too early fails without ending the sync, so part 2 can still follow.
  EXPECT_EQ(message_of(bundle_finish(*store_, "kb", "Team base")), "bundle is missing parts: 2 of 5 staged");
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 2, base.parts[2]).has_value());  // the sync goes on

  // A kept manifest that no longer reads is reported, not trusted.
  testing::exec(store_->db(), "UPDATE bundle_staging SET manifest_json = '{\"format\":2}'");
  // Part 3 is the one expected and its text is right, so the error can only come from the stored
  // manifest. That is well-formed JSON but lacks keys that are needed.
  auto unreadable = bundle_stage_part(*store_, "kb", 3, base.parts[3]);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("bundle manifest is not valid JSON: required key"))
      << unreadable.error().message();

  // Opening the store again ends every sync.
  reopen();
  EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", 3, base.parts[3])),
            "no bundle is being synced for this knowledge base");
  // The six rows of parts 0 to 2 went with the staging, so the sync below starts again from part 0
  // and ends with 5 x 2 chunks.
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks"), "0");
  sync("kb", base);
  EXPECT_EQ(live("kb"), "10");
}

// Staging must not touch what readers see; the finish swaps the whole base at once. The words
// "old" and "new" in the chunk texts tell the two bases apart in the index.
TEST_F(BundleSync, AResyncKeepsTheOldBaseReadableUntilItsFinish) {
  sync("kb", plain_base("kb", "old", {3, 3}));
  EXPECT_EQ(q("SELECT current_version FROM sources"), "2");

  Base next = plain_base("kb", "new", {2, 2}, 2);
  ASSERT_TRUE(bundle_begin(*store_, "kb", next.manifest, key()).has_value());
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 0, next.parts[0]).has_value());
  // One new part is staged at this point, and neither the rows nor the text index show any of it.
  EXPECT_EQ(live("kb"), "6");
  EXPECT_EQ(fts("old"), "6");
  EXPECT_EQ(fts("new"), "0");
  // A refused manifest leaves the running staging as it was.
  EXPECT_EQ(message_of(bundle_begin(*store_, "kb", next.manifest, std::string(64, '0') + "1")),
            "public key is not valid hex-encoded 32 raw Ed25519 bytes");
  // The signature is good, but the manifest names "kb" while the call asks for "other". A signed
  // base cannot be put under a different id.
  EXPECT_EQ(message_of(bundle_begin(*store_, "other", next.manifest, key())),
            "bundle manifest is not valid JSON: the manifest is for another knowledge base");
  EXPECT_EQ(next_part("kb"), 1U);
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 1, next.parts[1]).has_value());

  auto done = bundle_finish(*store_, "kb", "Team base");
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(*done, (BundleSyncSummary{2, 4, 2}));
  // DISTINCT gives a single version, so no row of version 2 is left: without a pin the old chunks
  // are deleted and not just marked.
  EXPECT_EQ(column(store_->db(), "SELECT DISTINCT version_added FROM chunks"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks WHERE id LIKE 'old-%'"), "0");
  EXPECT_EQ(fts("old"), "0");
  EXPECT_EQ(fts("new"), "4");
  EXPECT_EQ(q("SELECT current_version || ' ' || chunk_count FROM sources"), "3 4");

  // An empty base empties the source and keeps its row.
  sync("kb", make_base("kb", {}));
  // With no parts the loop in sync does nothing, and the finish follows the begin directly.
  EXPECT_EQ(q("SELECT chunk_count || ' ' || file_count FROM sources"), "0 0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), "0");
  testing::expect_intact(store_->db());
}

// Each part is valid by itself, so staging accepts both. The clash of the two "x" rows shows only
// when the finish writes them into one source.
TEST_F(BundleSync, DuplicateChunkIdsFailEveryFinishAndKeepTheStaging) {
  sync("kb", plain_base("kb", "old", {2}));
  Base dup = make_base("kb", {part_json({chunk_json("x", "a.md", "one")}), part_json({chunk_json("x", "b.md", "two")})});
  ASSERT_TRUE(bundle_begin(*store_, "kb", dup.manifest, key()).has_value());
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 0, dup.parts[0]).has_value());
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 1, dup.parts[1]).has_value());
  // The second attempt must fail in the same way. Had the first one dropped the staging, this
  // would report that nothing is being synced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = bundle_finish(*store_, "kb", "Team base");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BundleError::Store);
    EXPECT_NE(r.error().message().find("UNIQUE"), std::string::npos) << r.error().message();
  }
  // The failed finish is undone as a whole: both parts remain staged, and the old base keeps its
  // rows and its index entries.
  EXPECT_EQ(next_part("kb"), 2U);
  EXPECT_EQ(live("kb"), "2");
  EXPECT_EQ(fts("old"), "2");
  testing::expect_intact(store_->db());
}

TEST_F(BundleSync, APinnedReaderKeepsTheOldBaseUntilThePurge) {
  sync("kb", plain_base("kb", "old", {2}));
  // The version a conversation reads at, taken before the new base arrives; here 2, after the
  // first sync.
  auto pin = store_live_source_versions(*store_)->at("kb");
  // The new base gives one old id again with new text.
  Base next = make_base("kb", {part_json({chunk_json("old-1", "old/b.md", "fresh words"), chunk_json("n", "n.md", "new")})});
  sync("kb", next, pin);
  // A row is visible at the pin if it was added at or before it and not removed until after it.
  // With pin 2, a row added at 2 and removed at 3 is seen, and one added at 3 is not. Texts are
  // compared because "old-1" has a different text in each base.
  auto pinned_view = [&] {
    return column(store_->db(), "SELECT text FROM chunks WHERE source_id = 'kb' AND version_added <= " +
                                    std::to_string(pin) + " AND (version_removed IS NULL OR version_removed > " +
                                    std::to_string(pin) + ") ORDER BY text");
  };
  EXPECT_EQ(pinned_view(), (std::vector<std::string>{"old words number 0", "old words number 1"}));
  EXPECT_EQ(column(store_->db(), "SELECT text FROM chunks WHERE version_removed IS NULL ORDER BY text"),
            (std::vector<std::string>{"fresh words", "new"}));
  // Counts only the live chunks, although the two old rows are still in the table beside them.
  EXPECT_EQ(q("SELECT chunk_count FROM sources"), "2");
  testing::expect_intact(store_->db());
  // A second commit in the same conversation: "old-0", removed by the first
  // and not given again then, comes back now.
  sync("kb", make_base("kb", {part_json({chunk_json("old-0", "old/a.md", "back again"), chunk_json("n", "n.md", "new")})}),
       pin);
  // The pin has not moved, so the reader still gets the first base after two swaps, and the
  // returning "old-0" must not overwrite the row kept for it.
  EXPECT_EQ(pinned_view(), (std::vector<std::string>{"old words number 0", "old words number 1"}));
  EXPECT_EQ(column(store_->db(), "SELECT id || ' ' || text FROM chunks WHERE version_removed IS NULL ORDER BY id"),
            (std::vector<std::string>{"n new", "old-0 back again"}));
  testing::expect_intact(store_->db());
  ASSERT_OK(store_purge_removed_chunks(*store_));
  // The purge does not ask about pins. The marked rows are gone, and the live ones were added
  // after version 2, so the view is empty.
  EXPECT_EQ(pinned_view(), std::vector<std::string>{});
  EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), "2");
  testing::expect_intact(store_->db());
}

// An id may already belong to a source that was filled from a folder. Begin and stage succeed,
// since they write only to the staging; the finish is where the existing source is found and the
// swap refused.
TEST_F(BundleSync, ABaseIsNeverCommittedOverAKeptFolder) {
  ASSERT_OK(store_upsert_source(*store_, "kb", "My notes", "local_only"));
  ASSERT_OK(store_write_file_chunks(*store_, "kb", "n.md", {testing::chunk("kb", "n.md", "n", "folder words")},
                                    std::nullopt));
  Base base = plain_base("kb", "kb", {1});
  ASSERT_TRUE(bundle_begin(*store_, "kb", base.manifest, key()).has_value());
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 0, base.parts[0]).has_value());
  EXPECT_EQ(message_of(bundle_finish(*store_, "kb", "Team base")),
            "bundle manifest is not valid JSON: the manifest is for another knowledge base");
  // Name, mode and count are those of the folder, so the refused finish did not update the source
  // row before it failed.
  EXPECT_EQ(q("SELECT display_path || ' ' || sync_mode || ' ' || chunk_count FROM sources"), "My notes local_only 1");
  EXPECT_EQ(column(store_->db(), "SELECT text FROM chunks"), (std::vector<std::string>{"folder words"}));
}

// Sets up a live base and a half-staged successor, then sends broken manifests, keys and parts.
// Neither the live rows nor the running staging may change.
TEST_F(BundleSync, HostileInputGivesItsErrorAndLeavesTheBaseSearchable) {
  Base base = plain_base("kb", "old", {2, 2});
  sync("kb", base);
  Base next = plain_base("kb", "new", {2, 2});
  ASSERT_TRUE(bundle_begin(*store_, "kb", next.manifest, key()).has_value());
  ASSERT_TRUE(bundle_stage_part(*store_, "kb", 0, next.parts[0]).has_value());

  const std::string json_prefix = "bundle manifest is not valid JSON: ";
  struct Case {
    std::string name;
    std::string manifest;
    std::string key;
    std::string starts;
  };
  // The brackets are balanced, so depth is tested without a syntax error; the next text leaves
  // them open under a key the reader does not know and has to skip.
  std::string deep = "{\"manifest\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  std::string deep_unknown = "{\"x\":" + std::string(10000, '[');
  std::string digits = next.manifest;
  // The replaced text is 17 characters long. A thousand digits fit no integer type, so the reader
  // must report the number and not wrap it around.
  digits.replace(digits.find("\"index_version\":1"), 17, "\"index_version\":" + std::string(1000, '7'));
  std::string big = next.manifest;
  // Still valid JSON, so it passes the reader and fails only at the hash, since the model id is
  // one of the hashed values.
  big.replace(big.find("\"e5\""), 4, "\"" + std::string(100 * 1024 * 1024, 'p') + "\"");
  std::string bad_utf8 = next.manifest;
  // The bytes FF and FE never occur in UTF-8, so the text is ill-formed whatever surrounds them.
  bad_utf8.replace(bad_utf8.find("\"e5\""), 4, "\"e\xFF\xFE\"");
  const std::vector<Case> manifests = {
      {"ill-formed UTF-8", bad_utf8, key(), json_prefix},
      {"nested 10,000 deep", deep, key(), json_prefix},
      {"an unknown key nested 10,000 deep, unclosed", deep_unknown, key(), json_prefix},
      {"a number of 1,000 digits", digits, key(), json_prefix},
      {"a 100 MB model id", big, key(), "bundle manifest hash does not match"},
      {"a key with blanks", next.manifest, " " + key().substr(1), "public key is not valid"},
      {"a key with other characters", next.manifest, key().substr(0, 63) + "z", "public key is not valid"},
  };
  for (const auto& c : manifests) {
    auto r = bundle_begin(*store_, "kb", c.manifest, c.key);
    std::string message = r ? "ok" : r.error().message();
    EXPECT_TRUE(message.starts_with(c.starts)) << c.name << ": " << message.substr(0, 200);
    // Keeps the input out of the message: an error that quoted the 100 MB model id or the deep
    // nesting would break this bound.
    EXPECT_LT(message.size(), 600U) << c.name;
  }
  EXPECT_EQ(next_part("kb"), 1U);

  // Spaces after the end would not change the parsed JSON, so only the comparison with the signed
  // entry can refuse them.
  std::string longer = next.parts[1] + std::string(100 * 1024 * 1024, ' ');
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"a part 100 MB longer", longer},
      {"a part of another length", next.parts[1].substr(0, next.parts[1].size() - 1)},
      {"a part whose bytes differ", std::string(next.parts[1].size(), 'x')},
  };
  // All of them use ordinal 1, the one expected, so the order check passes and the answer depends
  // on the bytes.
  for (const auto& [name, text] : parts) {
    EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", 1, text)),
              "bundle part 1 does not match its signed hash -- corrupt or tampered download")
        << name;
  }
  EXPECT_EQ(message_of(bundle_stage_part(*store_, "kb", 0, next.parts[0])),
            "bundle part 0 is not the part expected next (1)");  // replayed
  EXPECT_EQ(message_of(bundle_finish(*store_, "kb", "Team base")), "bundle is missing parts: 1 of 2 staged");
  EXPECT_EQ(next_part("kb"), 1U);
  // The two rows are those of part 0, staged before the first bad input.
  EXPECT_EQ(q("SELECT COUNT(*) FROM bundle_staging_chunks WHERE source_id = 'kb'"), "2");
  EXPECT_EQ(live("kb"), "4");
  EXPECT_EQ(fts("old"), "4");
  EXPECT_EQ(fts("new"), "0");
  testing::expect_intact(store_->db());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
