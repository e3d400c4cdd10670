// The originals service: the upload's headers, sizes, digests and budget, and
// the other cache operations on present and missing folders.
#include "../support/private_stores_fixture.hpp"
#include "base/sha256.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using records::KeepOutcome;
using testing::byte_vector;
using testing::StoresFixture;

// The headers go in exactly as listed and none is filled in, so a test can drop one or give a bad
// value and see how put answers.
dispatch::RawRequest upload(std::string_view body, std::vector<std::pair<std::string, std::string>> headers) {
  dispatch::RawRequest request{byte_vector(body), {}};
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

// x-bytes is taken from the body as it is at this call. A test that wants a mismatch shortens
// request.body afterwards: "abc" declares 3, and one pop_back leaves 2 bytes under that same
// header.
dispatch::RawRequest upload_of(std::string_view ws, std::string_view doc, std::string_view body,
                               std::string_view kb = "kb") {
  return upload(body, {{"x-workspace-id", std::string(ws)},
                       {"x-document-id", std::string(doc)},
                       {"x-knowledge-base-id", std::string(kb)},
                       {"x-bytes", std::to_string(body.size())}});
}

std::string text_of(const kept_conversations::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct OriginalsTest : StoresFixture {};

TEST_F(OriginalsTest, HeadersAreReadInOrderWithTheirTexts) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const std::pair<std::string, std::string> ws{"x-workspace-id", "ws"}, doc{"x-document-id", "d1"},
      kb{"x-knowledge-base-id", "kb"}, size{"x-bytes", "4"};
  // The third row lacks both the knowledge base and the size, and the knowledge base is the one
  // reported, so x-bytes is read after it. A value with a control or non-ASCII byte counts as
  // missing, while an empty value counts as present and fails later as "not an id". The last row
  // has the shape of an id and is still refused, because that name is reserved.
  const Row rows[] = {
      {{}, "missing x-workspace-id"},
      {{ws, doc, size}, "missing x-knowledge-base-id"},
      {{ws, doc}, "missing x-knowledge-base-id"},
      {{{"x-workspace-id", "w\x7f"}, doc, kb, size}, "missing x-workspace-id"},
      {{{"x-workspace-id", "w\xc3\xa9"}, doc, kb, size}, "missing x-workspace-id"},
      {{ws, doc, kb}, "missing x-bytes"},
      {{ws, doc, kb, {"x-bytes", "4\x01"}}, "missing x-bytes"},
      {{ws, doc, kb, {"x-bytes", "four"}}, "x-bytes is not a size"},
      {{{"x-workspace-id", ""}, doc, kb, size}, "not an id"},
      {{ws, {"x-document-id", "d 1"}, kb, size}, "not an id"},
      {{ws, doc, {"x-knowledge-base-id", std::string(65, 'k')}, size}, "not an id"},
      {{{"x-workspace-id", "ws.1"}, doc, kb, size}, "not an id"},
      {{{"x-workspace-id", "kept-conversations"}, doc, kb, size}, "not an id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(state->put(upload("body", row.headers)).error(), row.error);
  }
  // Every row was refused without a call to the counted store and without creating the originals
  // folder, so the header checks have to stay ahead of both.
  EXPECT_EQ(counting->calls(), 0);
  EXPECT_FALSE(fs::exists(originals()));
}

TEST_F(OriginalsTest, SizesAreStrictDecimal) {
  // One leading plus and leading zeros are accepted; a minus, any blank and other notations are
  // not. The largest 64-bit value still parses, and one more gives no value instead of wrapping
  // round to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> rows[] = {
      {"+42", 42}, {"0042", 42}, {"42", 42}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
      {"-1", {}},  {" 42", {}},  {"4 2", {}}, {"", {}}, {"+", {}}, {"-", {}}, {"42\t", {}},
      {"18446744073709551616", {}}, {"99999999999999999999", {}}, {"0x2a", {}}, {"4e1", {}},
  };
  for (const auto& [text, value] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_size(text), value);
  }
  // upload_of has already declared "42", so the headers are emptied and written again with "+42".
  // That parses to 42 and equals the body's length, which shows that put reads sizes by the same
  // rule as parse_size.
  auto request = upload_of("ws", "d1", std::string(42, 'x'));
  request.headers = {};
  for (auto [n, v] : {std::pair{"x-workspace-id", "ws"}, {"x-document-id", "d1"}, {"x-knowledge-base-id", "kb"},
                      {"x-bytes", "+42"}})
    request.headers.add(n, v);
  EXPECT_EQ(state->put(request).value().kept, KeepOutcome::Kept);
}

TEST_F(OriginalsTest, DigestsInAnyCaseMatchAndTheOthersAreIgnoredOrNeverMatch) {
  std::string body = "the document";
  std::string digest = sha256_hex(body);
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char. The
  // digits of the digest stay as they are and just its letters change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each call builds a fresh request whose size is right, so the digest alone decides the outcome.
  auto with_digest = [&](std::string value) {
    auto r = upload_of("ws", "d1", body);
    r.headers.add("x-file-sha256", value);
    return r;
  };
  EXPECT_EQ(state->put(with_digest(upper)).value().kept, KeepOutcome::Kept);
  // The digest is optional, and a header that is not text is treated as not sent, so this wrong
  // value does no harm. The empty value on the next line is text: it counts as sent and cannot
  // match.
  EXPECT_EQ(state->put(with_digest(std::string(64, 'a') + "\x80")).value().kept, KeepOutcome::Kept);  // not text
  EXPECT_EQ(state->put(with_digest("")).error(), "the file does not match the one uploaded");
  EXPECT_EQ(state->put(with_digest(std::string(64, '0'))).error(), "the file does not match the one uploaded");

  UploadHeaders headers{"ws", "d1", "kb", upper, body.size()};
  EXPECT_TRUE(upload_matches(headers, testing::bytes_of(body)));
  // Dropping the first character leaves 63 that are all correct, and that must still fail: a
  // digest matches whole or not at all. With the digest reset, the size alone decides, so the
  // 12-byte body passes and its last 11 bytes do not.
  headers.sha256 = digest.substr(1);
  EXPECT_FALSE(upload_matches(headers, testing::bytes_of(body)));
  headers.sha256.reset();
  EXPECT_TRUE(upload_matches(headers, testing::bytes_of(body)));
  EXPECT_FALSE(upload_matches(headers, testing::bytes_of(body.substr(1))));
}

TEST_F(OriginalsTest, AnUploadIsKeptReadBackAndAnsweredWithItsEvictions) {
  auto put = state->put(upload_of("ws", "d1", "first document"));
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(put->kept, KeepOutcome::Kept);
  EXPECT_EQ(put->evicted, 0u);
  EXPECT_EQ(text_of(state->get("ws", "d1").value()), "first document");
  // The declared size is still 3 when the body is cut to 2 bytes. With a working secret store the
  // refusal names both numbers; without one the text is the general mismatch, as the test without
  // a secret store expects.
  auto short_body = upload_of("ws", "d2", "abc");
  short_body.body.pop_back();
  EXPECT_EQ(state->put(short_body).error(), "the file is 2 bytes, not the 3 uploaded");
}

TEST_F(OriginalsTest, OtherOperationsOnMissingAndPresentFolders) {
  // Nothing on disk: no folder, no key.
  EXPECT_TRUE(state->pin("ws", "kb", false).value());
  // Reads, an unpin and a forget must answer from a missing folder without creating it. The two
  // checks after them would fail if one of these calls opened the cache, since opening needs a
  // key.
  EXPECT_TRUE(state->pinned("ws").value().empty());
  EXPECT_EQ(state->forget_base("ws", "kb").value(), 0u);
  EXPECT_EQ(state->cached_bytes("ws").value(), 0u);
  EXPECT_EQ(counting->calls(), 0);
  EXPECT_FALSE(fs::exists(originals()));

  // A get of a document never cached answers zero bytes (and opens the cache).
  EXPECT_TRUE(state->get("ws", "never").value().empty());
  ASSERT_TRUE(state->put(upload_of("ws", "d2", "two")));
  ASSERT_TRUE(state->put(upload_of("ws", "d3", "three", "kb-2")));
  // The answer follows the order of the question and repeats duplicates. Unknown ids such as "x"
  // and malformed ones such as "d 3" are left out without failing the call.
  EXPECT_EQ(state->cached("ws", {"d2", "x", "d2", "d 3", "d3"}).value(),
            (std::vector<std::string>{"d2", "d2", "d3"}));
  EXPECT_TRUE(state->pin("ws", "kb-2", true).value());
  EXPECT_TRUE(state->pin("ws", "kb-1", true).value());
  // kb-2 was pinned first but is listed second, so the order is not that of pinning. kb-1 shows
  // that a base without any cached document can be pinned.
  EXPECT_EQ(state->pinned("ws").value(), (std::vector<std::string>{"kb-1", "kb-2"}));
  auto bytes = state->cached_bytes("ws").value();
  EXPECT_EQ(bytes, originals_cache::folder_size(originals() / "ws").value());
  // The bodies are 3 and 5 bytes, and each copy takes at least 32 more, so the folder must exceed
  // 72 bytes. The exact total is compared with the folder on disk in the line before.
  EXPECT_GT(bytes, 3u + 32u + 5u + 32u);

  // A sealed copy deleted by hand reads as zero bytes.
  for (const auto& entry : fs::directory_iterator(originals() / "ws"))
    if (entry.path().extension() == ".boc") fs::remove(entry.path());
  EXPECT_TRUE(state->get("ws", "d2").value().empty());
  EXPECT_EQ(state->cached("ws", {"d2"}).value(), std::vector<std::string>{});
  // The count is still 1 although the file of d3 is gone, so forgetting goes by the cache's
  // records and not by the files found. The pin of kb-2 goes with it, and the pin of kb-1 stays.
  EXPECT_EQ(state->forget_base("ws", "kb-2").value(), 1u);
  EXPECT_EQ(state->pinned("ws").value(), std::vector<std::string>{"kb-1"});

  EXPECT_EQ(state->cached_bytes("kept-conversations").error(), "not an id");
  EXPECT_EQ(state->cached_bytes("a/b").error(), "not an id");
}

// The counterpart of the unpin above, which leaves an empty disk alone: a pin has to be stored, so
// it opens the workspace's cache and with it creates the folder and the key.
TEST_F(OriginalsTest, PinningAWorkspaceWithoutAFolderCreatesItsCacheAndKey) {
  EXPECT_TRUE(state->pin("ws", "kb", true).value());
  EXPECT_TRUE(fs::is_directory(originals() / "ws"));
  EXPECT_TRUE(has_key("ws"));
}

struct OriginalsBudget : StoresFixture {
  // The base is constructed before disks and listings, so the lambda must not run until this
  // constructor has finished. It returns a copy of disks at each call, which lets a test change
  // the disks between two uploads.
  OriginalsBudget()
      : StoresFixture(testing::memory_store(), [this] {
          ++listings;
          return disks;
        }) {}
  std::vector<Disk> disks;
  int listings = 0;
};

TEST_F(OriginalsBudget, BudgetsComeFromTheDiskHoldingTheDataFolder) {
  constexpr std::uint64_t GiB = 1ull << 30;
  fs::path data = dir.path();
  // The data folder lies under both the first and the second mount point, and the longer one wins,
  // so 10 GiB gives 1 GiB. The 500 GiB disk is mounted below the data folder and does not hold it.
  std::vector<Disk> fixture = {{"/", 30 * GiB}, {data.parent_path(), 10 * GiB}, {data / "elsewhere", 500 * GiB}};
  EXPECT_EQ(byte_budget(data, fixture), 1073741824u);
  EXPECT_EQ(byte_budget(data / "originals" / "not-yet", fixture), 1073741824u);
  fixture.pop_back();
  fixture.pop_back();
  // With just the root disk left, 30 GiB gives 2 GiB and not the 3 GiB that the ratio of the 10
  // GiB disk would give, so the budget does not grow in step with the disk.
  EXPECT_EQ(byte_budget(data, fixture), 2147483648u);
  // Of two equal mount points the later one wins; a prefix that is no component does not count.
  EXPECT_EQ(byte_budget(data, std::vector<Disk>{{"/", 30 * GiB}, {"/", 10 * GiB}}), 1073741824u);
  fs::path sibling = data.string() + "x";
  EXPECT_EQ(byte_budget(data, std::vector<Disk>{{sibling, 10 * GiB}}), 0u);
  EXPECT_EQ(byte_budget(data, std::vector<Disk>{}), 0u);

  // No listed disk: a budget of 0, and an upload with a secret store is too large.
  auto put = state->put(upload_of("ws", "d1", "document"));
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(put->kept, KeepOutcome::TooLarge);
  EXPECT_EQ(put->evicted, 0u);
  // The same upload now fits because put lists the disks again each time; a budget remembered from
  // the first call would still be 0.
  disks = {{"/", 10 * GiB}};
  EXPECT_EQ(state->put(upload_of("ws", "d1", "document")).value().kept, KeepOutcome::Kept);

  // The ids are checked once the budget is known, before any lock or key.
  int listed = listings, calls = counting->calls();
  EXPECT_EQ(state->put(upload_of("ws.1", "d1", "document")).error(), "not an id");
  EXPECT_EQ(listings, listed + 1);
  EXPECT_EQ(counting->calls(), calls);
}

TEST(Mountinfo, MountsAreReadWithTheirTypesAndPseudoSystemsAreNoDisks) {
  // Eight lines give six mounts: the broken line and the relative mount point are dropped. The
  // fields before the lone dash vary in number (none, one or two here), so the type has to be
  // looked up after the dash. \040 is the octal escape for a space. proc and cgroup2 stay in the
  // list, as sorting them out is left to is_pseudo_file_system.
  std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "24 22 0:22 / /sys/fs/cgroup rw shared:9 master:2 - cgroup2 cgroup2 rw\n"
      "25 22 0:40 / /home/me/My\\040Files rw - fuse.sshfs me@host: rw\n"
      "26 22 0:41 / /work rw - overlay overlay rw,lowerdir=/a\n"
      "27 22 0:42 / /tmp rw - tmpfs tmpfs rw\n"
      "broken line\n"
      "28 22 0:43 / relative rw - ext4 /dev/sdb rw\n";
  auto mounts = parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[2].fs_type, "cgroup2");
  EXPECT_EQ(mounts[3].mount_point, "/home/me/My Files");
  EXPECT_EQ(mounts[3].fs_type, "fuse.sshfs");
  for (const char* pseudo : {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue"})
    EXPECT_TRUE(is_pseudo_file_system(pseudo)) << pseudo;
  for (const char* disk : {"ext4", "overlay", "tmpfs", "fuse.sshfs", "btrfs", "xfs"})
    EXPECT_FALSE(is_pseudo_file_system(disk)) << disk;

  // This machine's own list holds a disk that contains the temporary folder.
  auto disks = system_disks();
  EXPECT_FALSE(disks.empty());
  EXPECT_GT(byte_budget(fs::temp_directory_path(), disks), 0u);
}

struct OriginalsWithoutSecretStore : StoresFixture {
  OriginalsWithoutSecretStore() : StoresFixture(std::make_shared<testing::NoSecretStore>()) {}
};

TEST_F(OriginalsWithoutSecretStore, AMatchingUploadAnswersNoSecureStoreAndAShortOneDoesNotMatch) {
  auto put = state->put(upload_of("ws", "d1", "document"));
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(put->kept, KeepOutcome::NoSecureStore);
  EXPECT_EQ(put->evicted, 0u);
  auto short_body = upload_of("ws", "d1", "document");
  short_body.body.pop_back();
  EXPECT_EQ(state->put(short_body).error(), "the file does not match the one uploaded");
  EXPECT_FALSE(fs::exists(originals() / "ws"));
  EXPECT_TRUE(state->get("ws", "d1").value().empty());
  EXPECT_TRUE(state->cached("ws", {"d1"}).value().empty());
  EXPECT_FALSE(state->pin("ws", "kb", true).value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
