// The pinned model file against a local HTTPS mirror serving the real model.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "support.hpp"
#include "vad/model.hpp"

namespace bv::vad {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::LedgerProbe;
using testing::mirror_origin;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs ensure_vad_model against local origins that serve the model, serve something else or never
// answer, and checks the file on disk, the error text and the number of requests. Each of these
// tests works in its own TempDir and sends its requests through a CountingDownload, whose ledger
// probe also shows what passed the gate. model_bytes() reads the real model once; the damaged
// files are made from copies of it. The last test downloads nothing and checks only how the
// product's origins are built from the host settings.
const std::string& model_bytes() {
  static const std::string bytes = read_bytes(testing::kSileroModel);
  return bytes;
}

// A download over the given mirror origins that counts its requests; the
// pauses between attempts pass on a manual clock.
struct CountingDownload {
  // The fetch closure keeps this and the sleeper points at the clock member, so the object must
  // stay where it was built. The one timeout limits both connecting and waiting for response
  // headers.
  explicit CountingDownload(std::vector<std::string> origins,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
    egress::GateOptions options = testing::mirror_options(probe.ledger);
    options.connect_timeout = timeout;
    options.head_timeout = timeout;
    egress::PinFetch gate = vad_model_fetch(options);
    download.mirrors = std::move(origins);
    download.sleeper = &clock;
    // Counts before the gate is called, so failed attempts count too.
    download.fetch = [this, gate](const std::string& url) {
      ++requests;
      return gate(url);
    };
  }
  // Members are destroyed in reverse order, so download goes before the clock and the ledger it
  // refers to.
  LedgerProbe probe;
  ManualClock clock;
  std::atomic<int> requests{0};
  VadModelDownload download;
};

TEST(EnsureVadModel, IntactFileIsUsedWithoutAnyRequest) {
  TempDir dir;
  write_bytes(dir / "silero_vad.onnx", model_bytes());
  // This mirror would deliver the model, so a count of 0 shows that the cached file was enough.
  CountingDownload d({mirror_origin("good")});
  auto path = ensure_vad_model(dir.path(), d.download);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dir / "silero_vad.onnx");
  EXPECT_EQ(d.requests, 0);
}

TEST(EnsureVadModel, DamagedFilesAreDownloadedAgainAndReplaced) {
  std::string one_byte = model_bytes();
  one_byte[1000] ^= 0x01;
  // The flipped bit keeps the size, so only the hash finds it. The cut, empty and one-byte-longer
  // files already fail the size check.
  const std::string cases[] = {one_byte, model_bytes().substr(0, 4096), "", model_bytes() + "x"};
  for (const std::string& damaged : cases) {
    TempDir dir;
    write_bytes(dir / "silero_vad.onnx", damaged);
    CountingDownload d({mirror_origin("good")});
    auto path = ensure_vad_model(dir.path(), d.download);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(read_bytes(*path), model_bytes());
    EXPECT_EQ(d.requests, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "silero_vad.tmp"));
    // The request went through the gate as the model download.
    bool inbound = false;
    for (const egress::EgressEvent& e : d.probe.events()) {
      EXPECT_EQ(e.destination, "model-host");
      EXPECT_EQ(e.purpose, "On-device AI: hearing when someone speaks");
      EXPECT_EQ(e.category, egress::EgressCategory::Model);
      // The last inbound event decides. With no such event the flag stays false, so the check
      // below also demands that one was recorded.
      if (e.direction == egress::EgressDirection::Inbound) inbound = e.byte_count >= kModelBytes;
    }
    EXPECT_TRUE(inbound);
  }
}

TEST(EnsureVadModel, AFileOfAnotherSizeIsReplacedWithoutBeingRead) {
  TempDir dir;
  // A sparse file far larger than the model: it is never read into memory.
  write_bytes(dir / "silero_vad.onnx", "");
  // 8LL << 30 is 8 GiB. Growing the file this way sets its size without storing data, and the size
  // is all check_cached needs to reject it.
  ASSERT_EQ(::truncate((dir / "silero_vad.onnx").c_str(), 8LL << 30), 0);
  CountingDownload d({mirror_origin("good")});
  auto path = ensure_vad_model(dir.path(), d.download);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(std::filesystem::file_size(*path), kModelBytes);
  EXPECT_EQ(sha256_hex(read_bytes(*path)), kModelSha256);
}

TEST(EnsureVadModel, TheWriteGoesThroughTheTemporaryFile) {
  TempDir dir;
  std::string damaged = model_bytes();
  // One changed bit at the same length makes the hash fail, so the call goes on to download and
  // reaches the write.
  damaged[0] ^= 0x01;
  write_bytes(dir / "silero_vad.onnx", damaged);
  // A folder in the temporary file's place makes the write fail; the damaged
  // file stays as it was instead of being half-overwritten.
  std::filesystem::create_directory(dir / "silero_vad.tmp");
  CountingDownload d({mirror_origin("good")});
  auto path = ensure_vad_model(dir.path(), d.download);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, VadError::Kind::Fetch);
  const std::string text = path.error().text();
  // rfind with position 0 matches only at the start. The first part of the prefix comes from
  // VadError::text(), the second from the failed write in ensure_vad_model.
  EXPECT_EQ(text.rfind("could not fetch Silero VAD model: could not write model: ", 0), 0u) << text;
  EXPECT_NE(text.find("silero_vad.tmp"), std::string::npos) << text;
  EXPECT_EQ(read_bytes(dir / "silero_vad.onnx"), damaged);
}

TEST(EnsureVadModel, MirrorsThatServeOtherBytesEndInFetchAndWriteNothing) {
  // needle is a piece of the error text that tells at which stage the origin failed.
  struct Case {
    std::string origin;
    std::chrono::milliseconds timeout;
    const char* needle;
  };
  // The two origins that never answer get 300 ms, so the test does not sit out the usual 20
  // seconds for them.
  const Case cases[] = {
      {mirror_origin("other"), 20'000ms, "checksum mismatch -- the file does not match its pinned hash"},
      {mirror_origin("long"), 20'000ms, "failed to read response body"},  // over the body limit
      {testing::silent_origin(), 300ms, "timeout"},  // no handshake
      {testing::stalled_origin(), 300ms, "timed out"},  // no response headers
      {mirror_origin("missing"), 20'000ms, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    TempDir dir;
    CountingDownload d({c.origin}, c.timeout);
    auto path = ensure_vad_model(dir.path(), d.download);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, VadError::Kind::Fetch);
    const std::string text = path.error().text();
    // This prefix comes from the pinned download, which has already turned down the wrong bytes by
    // its pin check. The later hash check in ensure_vad_model words its mismatch differently.
    EXPECT_EQ(text.rfind("could not fetch Silero VAD model: every origin failed for silero_vad.onnx: ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
    EXPECT_NE(text.find(c.origin), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "silero_vad.onnx"));
    EXPECT_FALSE(std::filesystem::exists(dir / "silero_vad.tmp"));
  }
}

TEST(EnsureVadModel, ABadMirrorFallsThroughToTheNextOrigin) {
  TempDir dir;
  // The good mirror is last in the order tried, so success means that both earlier failures were
  // passed over.
  CountingDownload d({mirror_origin("other"), mirror_origin("good")});
  d.download.upstream = mirror_origin("missing") + "/silero_vad.onnx";
  auto path = ensure_vad_model(dir.path(), d.download);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(read_bytes(*path), model_bytes());
  EXPECT_EQ(d.requests, 3);  // the bad mirror, the upstream (404, not retried), the good mirror
}

TEST(EnsureVadModel, TwoCallersAtOnceCauseOneDownload) {
  TempDir dir;
  CountingDownload d({mirror_origin("good")});
  // Each thread writes only its own slot, and both are joined before the slots are read, so no
  // lock is needed here.
  std::expected<std::filesystem::path, VadError> results[2];
  std::thread a([&] { results[0] = ensure_vad_model(dir.path(), d.download); });
  std::thread b([&] { results[1] = ensure_vad_model(dir.path(), d.download); });
  a.join();
  b.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, dir / "silero_vad.onnx");
  }
  // The caller that gets the mutex second finds the file written by the first and returns without
  // a request.
  EXPECT_EQ(d.requests, 1);
  EXPECT_EQ(read_bytes(dir / "silero_vad.onnx"), model_bytes());
}

TEST(EnsureVadModel, AFolderThatCannotBeCreatedIsReported) {
  TempDir dir;
  // A plain file in the place of a parent folder makes create_directories fail, which ends the
  // call before the cache check and any download.
  write_bytes(dir / "plain-file", "x");
  CountingDownload d({mirror_origin("good")});
  auto path = ensure_vad_model(dir / "plain-file" / "vad", d.download);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, VadError::Kind::Fetch);
  EXPECT_EQ(path.error().text(), "could not fetch Silero VAD model: could not create cache dir: Not a directory");
  EXPECT_EQ(d.requests, 0);
}

TEST(EnsureVadModel, TheProductDownloadUsesTheHostSettings) {
  // The host settings are shared by the process. They are put back right after the one call that
  // needs them and before any assertion, so a failed ASSERT cannot leave the example hosts in
  // place for other tests.
  const egress::EgressHosts saved = egress::egress_hosts();
  egress::EgressHosts hosts = saved;
  hosts.maker_download = "one.example";
  hosts.maker_mirror = "two.example";
  hosts.raw_files = "raw.example";
  egress::set_egress_hosts(hosts);
  const VadModelDownload d = default_vad_model_download();
  egress::set_egress_hosts(saved);
  // The order matters too: the maker's download host comes before its mirror.
  EXPECT_EQ(d.mirrors, (std::vector<std::string>{"https://one.example", "https://two.example"}));
  ASSERT_TRUE(d.upstream);
  // The slash after the host shows that the setting is used as the whole host name.
  EXPECT_EQ(d.upstream->rfind("https://raw.example/", 0), 0u);
  EXPECT_TRUE(d.upstream->ends_with("/silero_vad.onnx"));
  EXPECT_NE(d.sleeper, nullptr);
  EXPECT_TRUE(static_cast<bool>(d.fetch));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::vad
