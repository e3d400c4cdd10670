/*
 * Tests sealed files from their names and byte layout to their handling on disk. The early tests
 * seal in memory; the fixture then pairs a write with a read over one folder and one cipher, so a
 * test can change the bytes, the magic, the identity text or the key in between and look at the
 * outcome. The last tests cover clearing leftovers from a store folder and making that folder.
 */
#include <gtest/gtest.h>

#include "kept-conversations/sealed_file.hpp"
#include "store_test_dir.hpp"

namespace bv::kept_conversations {
namespace {
namespace BV_UNITY_ID {

using store_test::bytes_of;
using store_test::TempDir;
using O = SealedOpen::Outcome;

SealCipher cipher_of(std::uint8_t seed = 7) {
  auto key = store_test::test_key(seed);
  auto c = SealCipher::create(key);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// The extension is not part of the digest; it follows the 64 lower-case hex digits after a dot.
TEST(SealedFileName, HexDigestOfTheNameTextWithItsExtension) {
  // SHA-256 of "abc" and of "".
  EXPECT_EQ(sealed_file_name("abc", "boc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.boc");
  EXPECT_EQ(sealed_file_name("", "bkc"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bkc");
}

TEST(SealCipher, RefusesKeysThatAreNot32Bytes) {
  // 31 and 33 lie on either side of the one accepted length.
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    std::vector<std::uint8_t> key(n, 1);
    EXPECT_FALSE(SealCipher::create(key)) << n;
  }
}

TEST(SealFile, LayoutIsMagicNonceCiphertextTag) {
  auto cipher = cipher_of();
  for (std::size_t n : {0u, 1u, 1000u}) {
    auto plain = store_test::pattern(n);
    auto sealed = seal_file(cipher, kKeptMagic, "aad", plain);
    ASSERT_TRUE(sealed);
    // The fixed 32 bytes are 4 of magic, 12 of nonce and 16 of tag, so 1000 bytes of plaintext
    // give 1032 and none give 32.
    ASSERT_EQ(sealed->size(), n + 32);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "BKC1");
    // A short ciphertext can equal its plaintext by chance (one byte: once in
    // 256 seals), so only a long one shows that the body is enciphered.
    if (n >= 16) {
      EXPECT_NE(Bytes(sealed->begin() + 16, sealed->end() - 16), plain);
    }
  }
}

TEST(SealFile, TwoSealsOfOnePlaintextDiffer) {
  auto cipher = cipher_of();
  auto a = seal_file(cipher, kOriginalsMagic, "x", bytes_of("same"));
  auto b = seal_file(cipher, kOriginalsMagic, "x", bytes_of("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Bytes 4 to 15 are the nonce. It has to be new for each seal, since a repeated one under the
  // same key would turn equal plaintexts into equal ciphertexts.
  EXPECT_NE(Bytes(a->begin() + 4, a->begin() + 16),
            Bytes(b->begin() + 4, b->begin() + 16));
}

class SealedFileOnDisk : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. A failed one ends this helper only, and the
  // calling test goes on.
  void store(std::string_view name, std::string_view aad, std::span<const std::uint8_t> plain,
             std::string_view magic = kKeptMagic) {
    auto sealed = seal_file(cipher_, magic, aad, plain);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_sealed_file(dir_.path(), name, *sealed));
  }
  // The name is used as the file name as it stands, without the digest of sealed_file_name.
  SealedOpen open(std::string_view name, std::string_view aad, std::string_view magic = kKeptMagic) {
    return open_sealed_file(cipher_, dir_.path() / name, magic, aad);
  }
  TempDir dir_;
  SealCipher cipher_ = cipher_of();
};

TEST_F(SealedFileOnDisk, RoundTripsAndEmptyPlaintextIs32Bytes) {
  const auto plain = store_test::pattern(4096);
  store("a.bkc", "label:a", plain);
  auto opened = open("a.bkc", "label:a");
  ASSERT_EQ(opened.outcome, O::Plaintext);
  EXPECT_EQ(opened.plaintext, plain);
  EXPECT_EQ(store_test::mode_of(dir_.path() / "a.bkc"), 0600u);

  store("e.bkc", "label:e", {});
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "e.bkc"), 32u);
  auto empty = open("e.bkc", "label:e");
  ASSERT_EQ(empty.outcome, O::Plaintext);
  // An empty plaintext is a valid result, so success has to be read from the outcome and not from
  // the size.
  EXPECT_TRUE(empty.plaintext.empty());
}

TEST_F(SealedFileOnDisk, OneFlippedBitAnywhereIsDamaged) {
  const auto plain = store_test::pattern(40);
  store("a.bkc", "label:a", plain);
  const std::string good = store_test::read_text(dir_.path() / "a.bkc");
  // The file has 40 + 32 = 72 bytes, so the loop passes through magic, nonce, ciphertext and tag.
  for (std::size_t byte = 0; byte < good.size(); ++byte) {
    // Restoring the good bytes first keeps each round to a single changed bit. The bit position
    // moves with the byte: byte 10 has bit 2 flipped.
    store_test::write_text(dir_.path() / "a.bkc", good);
    store_test::flip_bit(dir_.path() / "a.bkc", byte, static_cast<int>(byte % 8));
    EXPECT_EQ(open("a.bkc", "label:a").outcome, O::Damaged) << "byte " << byte;
  }
}

TEST_F(SealedFileOnDisk, ShortFilesOtherMagicsAndOtherIdentitiesAreDamaged) {
  store("a.bkc", "kept:note:a", bytes_of("hello"));
  store("o.boc", "orig:a", bytes_of("hello"), kOriginalsMagic);
  // The same bytes opened as another item, another kind or in the other store.
  EXPECT_EQ(open("a.bkc", "kept:note:b").outcome, O::Damaged);
  EXPECT_EQ(open("a.bkc", "kept:conversation:a").outcome, O::Damaged);
  // Here the identity text is right and only the magic differs, so the magic has to be checked as
  // well.
  EXPECT_EQ(open("a.bkc", "kept:note:a", kOriginalsMagic).outcome, O::Damaged);
  EXPECT_EQ(open("o.boc", "orig:a", kKeptMagic).outcome, O::Damaged);
  // Another key is another workspace.
  EXPECT_EQ(open_sealed_file(cipher_of(9), dir_.path() / "a.bkc", kKeptMagic, "kept:note:a").outcome, O::Damaged);

  // 4 + 27 = 31 bytes, one less than the smallest sealed file, with the right magic in front.
  store_test::write_text(dir_.path() / "short.bkc", std::string("BKC1") + std::string(27, '\0'));
  EXPECT_EQ(open("short.bkc", "x").outcome, O::Damaged);
  EXPECT_EQ(open("gone.bkc", "x").outcome, O::Missing);
  // Something that exists but is not a regular file counts as damaged; missing is kept for a name
  // with nothing behind it.
  std::filesystem::create_directory(dir_.path() / "dir.bkc");
  EXPECT_EQ(open("dir.bkc", "x").outcome, O::Damaged);
  // Opening a pipe for reading normally blocks until a writer comes, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.bkc").c_str(), 0600), 0);
  EXPECT_EQ(open("pipe.bkc", "x").outcome, O::Damaged);  // without waiting for a writer
}

TEST_F(SealedFileOnDisk, UnreadableFileIsAnIoErrorWithTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  store("a.bkc", "x", bytes_of("hello"));
  std::filesystem::permissions(dir_.path() / "a.bkc", std::filesystem::perms::none);
  auto opened = open("a.bkc", "x");
  // Kept apart from damaged, because a file that cannot be read may still be whole.
  EXPECT_EQ(opened.outcome, O::IoError);
  EXPECT_EQ(opened.error, "Permission denied");
}

// The temporary file takes the name with its extension replaced, a.partial for a.bkc, so a
// half-written one never stands under the final name.
TEST_F(SealedFileOnDisk, InterruptedWriteLeavesTheOlderFileReadable) {
  store("a.bkc", "x", bytes_of("old"));
  // A write stopped after its temporary file was made.
  store_test::write_text(dir_.path() / "a.partial", "half");
  auto opened = open("a.bkc", "x");
  ASSERT_EQ(opened.outcome, O::Plaintext);
  EXPECT_EQ(opened.plaintext, bytes_of("old"));
  // The next write goes through the same temporary name and replaces both.
  store("a.bkc", "x", bytes_of("new"));
  EXPECT_EQ(open("a.bkc", "x").plaintext, bytes_of("new"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a.partial"));
}

// Writing does not create the folder; make_store_dir has to come first.
TEST_F(SealedFileOnDisk, WriteIntoAMissingFolderReportsTheSystemText) {
  auto r = write_sealed_file(dir_.path() / "nope", "a.bkc", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(SealedFileOnDisk, SweepRemovesPartialAndUnnamedSealedFilesOnly) {
  for (const char* name : {"a.bkc", "b.bkc", "a.partial", "index.json.partial", "notes.txt", "index.json", "noext",
                           "c.boc", "bkc"}) {
    store_test::write_text(dir_.path() / name, "x");
  }
  std::filesystem::create_directory(dir_.path() / "folder.partial");
  std::filesystem::create_directory(dir_.path() / "folder.bkc");
  // The link's target does not exist, so a check that followed the link would overlook it. The
  // sweep has to remove the link itself.
  std::filesystem::create_symlink(dir_.path() / "elsewhere", dir_.path() / "link.partial");
  // Four of the twelve names go: b.bkc, which is not in the list, and the three partial ones that
  // are not folders. The other extension, the bare "bkc" and both folders stay.
  ASSERT_TRUE(sweep_store_dir(dir_.path(), kKeptExtension, {"a.bkc"}, false));
  EXPECT_EQ(store_test::names_in(dir_.path()), (std::set<std::string>{"a.bkc", "notes.txt", "index.json", "noext",
                                                                       "c.boc", "bkc", "folder.partial", "folder.bkc"}));
  store_test::write_text(dir_.path() / "b.bkc", "x");
  // With the last argument true, a sealed file stays although the list does not name it.
  ASSERT_TRUE(sweep_store_dir(dir_.path(), kKeptExtension, {}, true));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "b.bkc"));
}

TEST(StoreDir, MadeWithParentsAsPrivateFolder) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_store_dir(deep));
  EXPECT_EQ(store_test::mode_of(deep), 0700u);
  // Making a folder that already exists succeeds, so a caller need not check first; a regular file
  // in its place is an error.
  EXPECT_TRUE(make_store_dir(deep));
  store_test::write_text(dir.path() / "file", "x");
  EXPECT_FALSE(make_store_dir(dir.path() / "file"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::kept_conversations
