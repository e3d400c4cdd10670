// The inference library loader: the pin, the probe's error table, the cached
// download, and the process-wide load with its ready gate. Loads that change
// the process-wide state run in a fresh child process each.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "inference/embedder.hpp"
#include "inference/runtime.hpp"
#include "inference/engine.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;

TEST(LibraryPin, BuildResourceCopyHasThePinnedDigest) {
  ASSERT_TRUE(fs::exists(kResourceLibrary)) << kResourceLibrary;
  EXPECT_EQ(sha256_hex(read_bytes(kResourceLibrary)), kOnnxRuntimePin);
  EXPECT_EQ(sha256_hex(read_bytes(kNpmLibrary)), kOnnxRuntimePin);
}

TEST(OpenLibrary, ErrorTable) {
  TempDir dir;
  write_bytes(dir / "garbage.so", "this is not an ELF file, just text pretending to be one");
  fs::copy_file(BV_NO_ENTRY_LIBRARY, dir / "no_entry.so");
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::all);
  fs::copy_file(BV_NO_ENTRY_LIBRARY, dir / "shared" / "lib.so");
  fs::copy_file(BV_NO_ENTRY_LIBRARY, dir / "writable.so");
  fs::permissions(dir / "writable.so", fs::perms::others_write, fs::perm_options::add);

  const std::string will_not = "onnxruntime library will not load (local_ai_engine_load_failed): ";
  const struct {
    const char* name;
    fs::path path;
    std::string prefix;
    std::string detail;
  } cases[] = {
      {"missing file", dir / "missing.so", will_not, "No such file or directory"},
      {"not a library", dir / "garbage.so", will_not, "garbage.so"},
      {"no entry point", dir / "no_entry.so",
       "onnxruntime library has no OrtGetApiBase (local_ai_engine_load_failed): ", "OrtGetApiBase"},
      {"folder others can change", dir / "shared" / "lib.so", will_not, "is not a private folder"},
      {"file others can change", dir / "writable.so", will_not, "can be changed by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_onnxruntime_library(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
    // The dynamic loader's text names the file, not the descriptor it was read through.
    EXPECT_EQ(r.error().find("/proc/self/fd"), std::string::npos) << r.error();
  }
}

TEST(OpenLibrary, RealLibraryPassesTheProbe) {
  ensure_engine();
  TempDir dir;
  fs::copy_file(kNpmLibrary, dir / "libonnxruntime.so");
  auto r = open_onnxruntime_library(dir / "libonnxruntime.so");
  EXPECT_TRUE(r.has_value()) << r.error();
}

// Serves fixed bytes and counts the addresses asked for.
struct FakeMirror {
  std::string bytes;
  std::vector<std::string> asked;
  LibraryDownload download(ManualClock& clock) {
    LibraryDownload d;
    d.origins = {"https://one.test", "https://two.test"};
    d.sleeper = &clock;
    d.fetch = [this](const std::string& url) -> egress::FetchResult {
      asked.push_back(url);
      return egress::FetchBody(bytes.begin(), bytes.end());
    };
    return d;
  }
};

TEST(FetchLibrary, DownloadsWhenMissingAndWritesAPrivateVerifiedCopy) {
  TempDir dir;
  ManualClock clock;
  FakeMirror mirror{read_bytes(kNpmLibrary), {}};
  auto got = fetch_onnxruntime_library(dir / "data" / "onnxruntime" / "1.22.0", mirror.download(clock));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, dir / "data" / "onnxruntime" / "1.22.0" / "libonnxruntime.so");
  ASSERT_EQ(mirror.asked.size(), 1u);
  EXPECT_EQ(mirror.asked[0], "https://one.test/a/" + std::string(kOnnxRuntimePin) + "/libonnxruntime.so");
  EXPECT_EQ(sha256_hex(read_bytes(*got)), kOnnxRuntimePin);
  EXPECT_FALSE(fs::exists(got->string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(got->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A valid cached copy is used without a request.
  auto again = fetch_onnxruntime_library(got->parent_path(), mirror.download(clock));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(mirror.asked.size(), 1u);
}

TEST(FetchLibrary, CachedCopyWithAnotherDigestIsReplaced) {
  TempDir dir;
  ManualClock clock;
  fs::create_directories(dir / "cache");
  write_bytes(dir / "cache" / "libonnxruntime.so", "an older library");
  FakeMirror mirror{read_bytes(kNpmLibrary), {}};
  auto got = fetch_onnxruntime_library(dir / "cache", mirror.download(clock));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(mirror.asked.size(), 1u);
  EXPECT_EQ(sha256_hex(read_bytes(*got)), kOnnxRuntimePin);
}

TEST(FetchLibrary, WrongBytesFromEveryMirrorAreRefusedAndNothingIsWritten) {
  TempDir dir;
  ManualClock clock;
  FakeMirror mirror{"not the library", {}};
  auto got = fetch_onnxruntime_library(dir / "cache", mirror.download(clock));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().rfind("every origin failed for libonnxruntime.so: ", 0), 0u) << got.error();
  EXPECT_NE(got.error().find("checksum mismatch"), std::string::npos) << got.error();
  EXPECT_EQ(mirror.asked.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "cache" / "libonnxruntime.so"));
}

TEST(FetchLibrary, CacheFolderThatCannotBeCreated) {
  TempDir dir;
  ManualClock clock;
  write_bytes(dir / "a-file", "x");
  struct Case {
    const char* name;
    fs::path cache;
    fs::path within;
  };
  const std::vector<Case> cases = {
      {"a file in its way", dir / "a-file" / "cache", {}},
      // Deleted under the running program: never made again around the library.
      {"its data folder gone", dir / "data" / "onnxruntime" / "1.22.0", dir / "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMirror mirror{read_bytes(kNpmLibrary), {}};
    auto got = fetch_onnxruntime_library(c.cache, mirror.download(clock), c.within);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().rfind("could not create onnxruntime cache directory: ", 0), 0u) << got.error();
    EXPECT_TRUE(mirror.asked.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "data")) << "made again";
}

TEST(Telemetry, DisabledWhateverItWasBefore) {
  for (const char* before : {"0", "yes", ""}) {
    ::setenv("ORT_DISABLE_TELEMETRY", before, 1);
    disable_ort_telemetry();
    EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1") << "was '" << before << "'";
  }
  ::unsetenv("ORT_DISABLE_TELEMETRY");
  disable_ort_telemetry();
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
}

// Collects failed expectations inside a child process.
struct Checks {
  std::string failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += "failed: " + what + "\n";
  }
  int finish() const {
    if (failures.empty()) return 0;
    std::fputs(failures.c_str(), stderr);
    return 1;
  }
};

int not_ready_until_a_retry_succeeds() {
  Checks c;
  TempDir dir;
  const std::string not_ready(kNotReadyText);
  c.expect(!local_ai_engine_ready(), "not ready at start");
  auto gate = require_local_ai_engine();
  c.expect(!gate && gate.error() == not_ready, "gate text");
  auto early = Embedder::load(models().bert384, kVocab);
  c.expect(!early && early.error().kind == EmbedError::Kind::Load &&
               early.error().text() == "could not load local embedding model: " + not_ready,
           "embedder refused before the engine is ready");

  ::setenv("BRISVANDER_DIAGNOSTICS", "1", 1);
  int calls = 0;
  fs::create_directories(dir / "data");
  LocalAiEngine engine = LocalAiEngine::for_folders(dir / "data", dir / "no-resources", refused_download(&calls));
  c.expect(engine.cache_dir == dir / "data" / "onnxruntime" / "1.22.0", "cache folder");
  c.expect(!engine.load(), "load fails without a library");
  c.expect(calls == 2, "both mirrors asked");
  c.expect(!local_ai_engine_ready() && !loaded_onnxruntime_library(), "still not ready");

  engine.resource_library = kResourceLibrary;
  c.expect(engine.load(), "retry with the library in place");
  c.expect(local_ai_engine_ready() && require_local_ai_engine().has_value(), "ready after the retry");
  auto later = Embedder::load(models().bert384, kVocab);
  c.expect(later.has_value(), "embedder loads once ready");
  return c.finish();
}

int resource_copy_is_used_and_a_second_load_reads_nothing() {
  Checks c;
  TempDir dir;
  ::setenv("ORT_DISABLE_TELEMETRY", "0", 1);
  int calls = 0;
  auto first = load_onnxruntime(kResourceLibrary, dir / "cache", refused_download(&calls));
  c.expect(first.has_value(), "first load: " + (first ? std::string() : first.error()));
  c.expect(calls == 0, "no request");
  c.expect(!fs::exists(dir / "cache"), "no cached copy made");
  c.expect(loaded_onnxruntime_library() == kResourceLibrary, "loaded from the resource folder");
  c.expect(std::string(std::getenv("ORT_DISABLE_TELEMETRY")) == "1", "telemetry off");
  const Runtime* rt = engine_runtime();
  c.expect(rt != nullptr && rt->version == kOnnxRuntimeVersion, "runtime version");

  auto second = load_onnxruntime(dir / "gone.so", dir / "nowhere", refused_download(&calls));
  c.expect(second.has_value(), "second load succeeds at once");
  c.expect(calls == 0 && !fs::exists(dir / "nowhere"), "second load touches nothing");
  return c.finish();
}

int resource_copy_with_another_digest_falls_back_to_the_cache() {
  Checks c;
  TempDir dir;
  fs::create_directories(dir / "res");
  fs::copy_file(BV_NO_ENTRY_LIBRARY, dir / "res" / "libonnxruntime.so");
  fs::create_directories(dir / "cache");
  fs::copy_file(kNpmLibrary, dir / "cache" / "libonnxruntime.so");
  int calls = 0;
  auto r = load_onnxruntime(dir / "res" / "libonnxruntime.so", dir / "cache", refused_download(&calls));
  c.expect(r.has_value(), "load: " + (r ? std::string() : r.error()));
  c.expect(calls == 0, "no request");
  c.expect(loaded_onnxruntime_library() == dir / "cache" / "libonnxruntime.so", "loaded the cached copy");
  return c.finish();
}

int missing_library_is_downloaded_then_loaded() {
  Checks c;
  TempDir dir;
  ManualClock clock;
  FakeMirror mirror{read_bytes(kNpmLibrary), {}};
  auto r = load_onnxruntime(std::nullopt, dir / "cache", mirror.download(clock));
  c.expect(r.has_value(), "load: " + (r ? std::string() : r.error()));
  c.expect(mirror.asked.size() == 1, "one request");
  c.expect(loaded_onnxruntime_library() == dir / "cache" / "libonnxruntime.so", "loaded the downloaded copy");
  c.expect(local_ai_engine_ready(), "ready");
  return c.finish();
}

class EngineLoad : public ::testing::Test {
 protected:
  // Each scenario starts from a process that has loaded nothing.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineLoad, NotReadyUntilARetrySucceeds) {
  EXPECT_EXIT(std::exit(not_ready_until_a_retry_succeeds()), ::testing::ExitedWithCode(0),
              "\\[AE-01\\] every origin failed for libonnxruntime.so");
}

TEST_F(EngineLoad, ResourceCopyIsUsedAndASecondLoadReadsNothing) {
  EXPECT_EXIT(std::exit(resource_copy_is_used_and_a_second_load_reads_nothing()), ::testing::ExitedWithCode(0), "");
}

TEST_F(EngineLoad, ResourceCopyWithAnotherDigestFallsBackToTheCache) {
  EXPECT_EXIT(std::exit(resource_copy_with_another_digest_falls_back_to_the_cache()), ::testing::ExitedWithCode(0),
              "");
}

TEST_F(EngineLoad, MissingLibraryIsDownloadedThenLoaded) {
  EXPECT_EXIT(std::exit(missing_library_is_downloaded_then_loaded()), ::testing::ExitedWithCode(0), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
