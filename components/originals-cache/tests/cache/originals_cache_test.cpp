#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "originals-cache/originals_cache.hpp"
#include "store_test_dir.hpp"

namespace bv::originals_cache {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using store_test::bytes_of;
using S = CopyLookup::Status;
using K = OriginalsCacheError::Kind;

constexpr std::uint64_t kBudget = 1000;

class OriginalsCacheTest : public ::testing::Test {
 protected:
  OriginalsCache open() {
    auto c = OriginalsCache::open(dir_.path(), store_test::test_key());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return std::move(*c);
  }
  static PutRequest request(std::string doc, std::string kb, std::size_t n, std::uint64_t now = 1,
                            std::uint64_t budget = kBudget) {
    return PutRequest{std::move(doc), std::move(kb), std::nullopt, n, now, budget};
  }
  // Stores n pattern bytes; gives the evicted ids.
  std::vector<std::string> put(OriginalsCache& c, const std::string& doc, const std::string& kb, std::size_t n,
                               std::uint64_t now = 1, std::uint64_t budget = kBudget) {
    auto r = c.put(request(doc, kb, n, now, budget), store_test::pattern(n));
    EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().message());
    return r ? *r : std::vector<std::string>{};
  }
  fs::path copy_path(std::string_view doc) const {
    return dir_.path() / kept_conversations::sealed_file_name(doc, "boc");
  }
  std::string index_text() const { return store_test::read_text(dir_.path() / "index.json"); }
  store_test::TempDir dir_;
};

TEST_F(OriginalsCacheTest, PutAndGetRoundTripWithAByteExactIndex) {
  auto c = open();
  EXPECT_TRUE(put(c, "d1", "kb", 10, 5).empty());
  EXPECT_TRUE(put(c, "d0", "kb", 0, 6).empty());  // an empty document seals to 32 bytes
  EXPECT_EQ(fs::file_size(copy_path("d0")), 32u);
  EXPECT_EQ(store_test::mode_of(copy_path("d1")), 0600u);
  EXPECT_EQ(index_text(),
            R"({"entries":{"d0":{"knowledge_base_id":"kb","bytes":0,"stored_bytes":32,"last_opened_ms":6},)"
            R"("d1":{"knowledge_base_id":"kb","bytes":10,"stored_bytes":42,"last_opened_ms":5}},"pinned":[]})");
  auto again = open();
  auto got = again.get("d1", 9);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, S::Found);
  EXPECT_EQ(got->bytes, store_test::pattern(10));
  EXPECT_EQ(again.index().entries.at("d1").last_opened_ms, 9u);
  EXPECT_TRUE(again.contains("d1"));
  EXPECT_FALSE(again.contains("d2"));
}

TEST_F(OriginalsCacheTest, ChecksComeInOrderWithTheirTextsAndChangeNothing) {
  auto c = open();
  const auto doc = bytes_of("0123456789");
  const std::string hex = sha256_hex(doc);
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string one_digit = hex;
  one_digit[10] = one_digit[10] == '0' ? '1' : '0';
  struct Case {
    std::uint64_t declared;
    std::optional<std::string> digest;
    std::uint64_t budget;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {12, "not even hex", 1, "the file is 10 bytes, not the 12 uploaded"},  // size first
      {9, std::nullopt, kBudget, "the file is 10 bytes, not the 9 uploaded"},
      {11, std::nullopt, kBudget, "the file is 10 bytes, not the 11 uploaded"},
      {10, hex.substr(0, 63), 1, "the file does not match the one uploaded"},  // digest before budget
      {10, hex + "0", kBudget, "the file does not match the one uploaded"},
      {10, one_digit, kBudget, "the file does not match the one uploaded"},
      {10, std::nullopt, 41, "the file (10 bytes) is larger than the cache (41 bytes)"},
      {10, upper, kBudget, std::nullopt},
      {10, hex, kBudget, std::nullopt},
      {10, std::nullopt, 42, std::nullopt},
  };
  for (const Case& k : cases) {
    const std::string before = fs::exists(dir_.path() / "index.json") ? index_text() : "";
    PutRequest r{"d", "kb", k.digest, k.declared, 1, k.budget};
    auto put = c.put(r, doc);
    if (k.error) {
      ASSERT_FALSE(put) << *k.error;
      EXPECT_EQ(put.error().message(), *k.error);
      EXPECT_EQ(fs::exists(dir_.path() / "index.json") ? index_text() : "", before);
    } else {
      EXPECT_TRUE(put) << (put ? "" : put.error().message());
    }
  }
}

TEST_F(OriginalsCacheTest, BudgetBoundariesWithAndWithoutPins) {
  constexpr std::uint64_t L = 500;
  auto c = open();
  auto too_large = c.put(request("big", "kb", L - 31, 1, L), store_test::pattern(L - 31));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "the file (469 bytes) is larger than the cache (500 bytes)");
  EXPECT_TRUE(put(c, "big", "kb", L - 32, 1, L).empty());
  EXPECT_TRUE(put(c, "big", "kb", L - 32, 2, L).empty());  // its own earlier copy never counts

  // Pinned copies of p = 132 bytes leave L - 32 - p for a new document.
  ASSERT_TRUE(c.forget_base("kb"));
  EXPECT_TRUE(put(c, "p", "pinned", 100, 1, L).empty());
  ASSERT_TRUE(c.set_pinned("pinned", true));
  const std::uint64_t room = L - 32 - 132;
  auto full = c.put(request("x", "kb", room + 1, 2, L), store_test::pattern(room + 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "files kept for offline use (132 bytes) leave no room in the cache (500 bytes)");
  EXPECT_TRUE(put(c, "x", "kb", room, 2, L).empty());
  // The pinned document stored again is not counted against itself.
  EXPECT_EQ(put(c, "p", "pinned", L - 32, 3, L), (std::vector<std::string>{"x"}));
}

TEST_F(OriginalsCacheTest, EvictionByLastUseThenIdNeverPinnedNeverTheNewCopy) {
  auto c = open();
  put(c, "b", "kb1", 100, 10);
  put(c, "a", "kb1", 100, 10);
  put(c, "c", "kb1", 100, 5);
  put(c, "pin", "kept", 100, 1);
  ASSERT_TRUE(c.set_pinned("kept", true));
  // 4 x 132 + 432 = 960 against 600: three must go, c first, then a before b.
  EXPECT_EQ(put(c, "new", "kb2", 400, 20, 600), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_FALSE(fs::exists(copy_path("a")));
  EXPECT_TRUE(fs::exists(copy_path("pin")));
  // Only pinned copies and the new one are left: eviction stops, the new copy
  // stays even though it is the oldest use.
  EXPECT_TRUE(put(c, "new", "kb2", 400, 0, 600).empty());
  EXPECT_EQ(c.index().entries.size(), 2u);
}

TEST_F(OriginalsCacheTest, AFoundCopyMovesToTheBackOfTheEvictionOrder) {
  auto c = open();
  put(c, "old", "kb", 100, 1);
  put(c, "young", "kb", 100, 2);
  auto got = c.get("old", 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, S::Found);
  EXPECT_NE(index_text().find(R"("old":{"knowledge_base_id":"kb","bytes":100,"stored_bytes":132,"last_opened_ms":3})"),
            std::string::npos);
  EXPECT_EQ(put(c, "third", "kb", 100, 4, 300), (std::vector<std::string>{"young"}));
}

TEST_F(OriginalsCacheTest, GetAnswersNotCachedAndDropsMissingOrDamagedCopies) {
  auto c = open();
  auto none = c.get("never", 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, S::NotCached);
  EXPECT_FALSE(fs::exists(dir_.path() / "index.json"));  // nothing written

  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"cut", [](const fs::path& p) { fs::resize_file(p, 31); }},
      {"magic", [](const fs::path& p) { store_test::flip_bit(p, 0); }},
      {"nonce", [](const fs::path& p) { store_test::flip_bit(p, 6, 3); }},
      {"body", [](const fs::path& p) { store_test::flip_bit(p, 30, 7); }},
      {"tag", [](const fs::path& p) { store_test::flip_bit(p, 60, 1); }},
  };
  for (const Case& k : cases) {
    put(c, k.name, "kb", 40);
    k.spoil(copy_path(k.name));
    auto first = c.get(k.name, 2);
    ASSERT_TRUE(first) << k.name;
    EXPECT_EQ(first->status, S::Dropped) << k.name;
    EXPECT_FALSE(fs::exists(copy_path(k.name))) << k.name;
    EXPECT_EQ(index_text().find(k.name), std::string::npos) << k.name;
    EXPECT_EQ(c.get(k.name, 3)->status, S::NotCached) << k.name;
  }
  // A copy moved under another document's name fails its associated data.
  put(c, "x", "kb", 40);
  put(c, "y", "kb", 40);
  fs::copy_file(copy_path("x"), copy_path("y"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(c.get("y", 4)->status, S::Dropped);
  EXPECT_EQ(c.get("x", 4)->status, S::Found);
}

TEST_F(OriginalsCacheTest, PinsAndForgettingABase) {
  auto c = open();
  ASSERT_TRUE(c.set_pinned("kb2", true));
  ASSERT_TRUE(c.set_pinned("kb1", true));
  EXPECT_EQ(c.pinned(), (std::vector<std::string>{"kb1", "kb2"}));
  // Unchanged pins write nothing.
  fs::remove(dir_.path() / "index.json");
  ASSERT_TRUE(c.set_pinned("kb1", true));
  ASSERT_TRUE(c.set_pinned("never", false));
  EXPECT_FALSE(fs::exists(dir_.path() / "index.json"));

  // No entries and not pinned: 0 and nothing written.
  EXPECT_EQ(c.forget_base("other").value(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "index.json"));
  // Pinned without entries: 0, unpinned, written.
  EXPECT_EQ(c.forget_base("kb2").value(), 0u);
  EXPECT_EQ(index_text(), R"({"entries":{},"pinned":["kb1"]})");
  // With entries: each copy goes; other bases stay.
  put(c, "d2", "kb1", 5);
  put(c, "d1", "kb1", 5);
  put(c, "e", "kb3", 5);
  EXPECT_EQ(c.forget_base("kb1").value(), 2u);
  EXPECT_FALSE(fs::exists(copy_path("d1")));
  EXPECT_TRUE(fs::exists(copy_path("e")));
  EXPECT_EQ(open().index().entries.size(), 1u);
  EXPECT_TRUE(open().pinned().empty());
}

TEST_F(OriginalsCacheTest, OpeningSweepsAndAnUnreadableIndexOpensEmpty) {
  {
    auto c = open();
    put(c, "keep", "kb", 5);
    put(c, "lost", "kb", 5);
  }
  const std::string unnamed = kept_conversations::sealed_file_name("nobody", "boc");
  for (const std::string& n : {unnamed, std::string("abc.partial"), std::string("index.partial"),
                               std::string("notes.txt"), std::string("x.bkc")}) {
    store_test::write_text(dir_.path() / n, "x");
  }
  {
    auto c = open();
    EXPECT_EQ(store_test::names_in(dir_.path()),
              (std::set<std::string>{"index.json", copy_path("keep").filename(), copy_path("lost").filename(),
                                     "notes.txt", "x.bkc"}));
  }
  // An index that lacks "entries": empty, and every copy goes.
  store_test::write_text(dir_.path() / "index.json", R"({"pinned":["kb"]})");
  auto c = open();
  EXPECT_TRUE(c.index().entries.empty());
  EXPECT_TRUE(c.pinned().empty());
  EXPECT_EQ(store_test::names_in(dir_.path()), (std::set<std::string>{"index.json", "notes.txt", "x.bkc"}));
}

TEST_F(OriginalsCacheTest, OpeningFailures) {
  auto short_key = OriginalsCache::open(dir_.path(), std::vector<std::uint8_t>(31, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "the file could not be encrypted");
  store_test::write_text(dir_.path() / "file", "x");
  auto not_dir = OriginalsCache::open(dir_.path() / "file", store_test::test_key());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "Not a directory");
}

TEST(FolderSize, CountsNestedRegularFilesOnly) {
  store_test::TempDir dir;
  EXPECT_EQ(folder_size(dir.path() / "missing").value(), 0u);
  fs::create_directories(dir.path() / "a" / "b");
  store_test::write_text(dir.path() / "one", std::string(10, 'x'));
  store_test::write_text(dir.path() / "a" / "b" / "two", std::string(25, 'x'));
  store_test::TempDir elsewhere;
  store_test::write_text(elsewhere.path() / "large", std::string(1 << 20, 'x'));
  fs::create_symlink(elsewhere.path() / "large", dir.path() / "link");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "dirlink");
  EXPECT_EQ(folder_size(dir.path()).value(), 35u);
  store_test::write_text(dir.path() / "file", "x");
  EXPECT_FALSE(folder_size(dir.path() / "file"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::originals_cache
