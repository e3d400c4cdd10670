#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "egress/pinned.hpp"
#include "test-support/temp_dir.hpp"
#include "test_server.hpp"

namespace bv::egress {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDigest(64, 'a');

FetchBody bytes_of(std::string_view text) { return FetchBody(text.begin(), text.end()); }

struct RecordingSleeper final : Sleeper {
  std::vector<std::chrono::nanoseconds> pauses;
  void sleep_for(std::chrono::nanoseconds d) override { pauses.push_back(d); }
};

// Answers scripted results in order and notes each address asked for.
struct ScriptedFetch {
  std::deque<FetchResult> script;
  std::vector<std::string> asked;
  PinFetch fn() {
    return [this](const std::string& url) -> FetchResult {
      asked.push_back(url);
      if (script.empty()) return std::unexpected(FetchError{FetchErrorKind::Permanent, "failed to fetch " + url});
      FetchResult r = std::move(script.front());
      script.pop_front();
      return r;
    };
  }
};

FetchResult failure(FetchErrorKind kind, std::string message) { return std::unexpected(FetchError{kind, message}); }

const PinVerify kAcceptGood = [](std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end()) == "good";
};

TEST(PinnedDownload, InvalidPinsMakeNoRequest) {
  const std::vector<std::string> origins = {"https://m1"};
  const std::string upper = std::string(63, 'a') + "A";
  const std::pair<std::string, std::string> bad[] = {
      {upper, "f.bin"}, {std::string(63, 'a'), "f.bin"}, {std::string(65, 'a'), "f.bin"},
      {std::string(63, 'a') + "g", "f.bin"}, {kDigest, ""}, {kDigest, "."}, {kDigest, ".."},
      {kDigest, "a/b"}, {kDigest, "a\\b"}, {kDigest, "/"},
  };
  for (const auto& [sha, name] : bad) {
    SCOPED_TRACE(sha + " " + name);
    ScriptedFetch f;
    RecordingSleeper s;
    auto got = egress_download_pinned(origins, {sha, name}, std::nullopt, kAcceptGood, s, f.fn());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    EXPECT_EQ(got.error().text(), "not a valid pin: " + sha + " / " + name);
    EXPECT_TRUE(f.asked.empty());
    EXPECT_FALSE(validate_pin(origins, {sha, name}));
  }
  EXPECT_EQ(validate_pin(origins, {kDigest, "..x"}), std::vector<std::string>{"https://m1/a/" + kDigest + "/..x"});
}

TEST(PinnedDownload, CandidateOrderAndJoinedFailures) {
  struct Case {
    std::vector<std::string> origins;
    std::optional<std::string> upstream;
    std::vector<std::string> order;
  };
  const std::string tail = "/a/" + kDigest + "/f.bin";
  const Case cases[] = {
      {{"https://m1", "https://m2"}, "https://up/f.bin", {"https://m1" + tail, "https://up/f.bin", "https://m2" + tail}},
      {{"https://m1", "https://m2"}, std::nullopt, {"https://m1" + tail, "https://m2" + tail}},
      {{}, "https://up/f.bin", {"https://up/f.bin"}},
      {{}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    ScriptedFetch f;  // every address answers Permanent
    RecordingSleeper s;
    auto got = egress_download_pinned(c.origins, {kDigest, "f.bin"}, c.upstream, kAcceptGood, s, f.fn());
    ASSERT_FALSE(got);
    EXPECT_EQ(f.asked, c.order);
    std::string joined;
    for (const auto& u : c.order) joined += (joined.empty() ? "" : "; ") + ("failed to fetch " + u);
    EXPECT_EQ(got.error().text(), "every origin failed for f.bin: " + joined);
    EXPECT_TRUE(s.pauses.empty());
  }
}

TEST(PinnedDownload, TransientFailuresAreRetriedWithPauses) {
  const std::vector<std::string> origins = {"https://m1", "https://m2"};
  ScriptedFetch f;
  f.script = {failure(FetchErrorKind::Transient, "t1"), failure(FetchErrorKind::BodyRead, "t2"),
              failure(FetchErrorKind::Transient, "t3"), bytes_of("good")};
  RecordingSleeper s;
  auto got = egress_download_pinned(origins, {kDigest, "f"}, std::nullopt, kAcceptGood, s, f.fn());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of("good"));
  EXPECT_EQ(s.pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(f.asked.size(), 4u);
  EXPECT_EQ(f.asked[3], "https://m2/a/" + kDigest + "/f");

  // All three failing at every address: each failure text appears once.
  ScriptedFetch all;
  for (int i = 0; i < 3; ++i) all.script.push_back(failure(FetchErrorKind::Transient, "down"));
  RecordingSleeper s2;
  auto none = egress_download_pinned(std::vector<std::string>{"https://m1"}, {kDigest, "f"}, std::nullopt,
                                     kAcceptGood, s2, all.fn());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "every origin failed for f: down");
  EXPECT_EQ(s2.pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST(PinnedDownload, WrongDigestMovesOnWithoutRetry) {
  ScriptedFetch f;
  f.script = {bytes_of("evil"), bytes_of("good")};
  RecordingSleeper s;
  auto got = egress_download_pinned(std::vector<std::string>{"https://m1", "https://m2"}, {kDigest, "f"},
                                    "https://up/f", kAcceptGood, s, f.fn());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of("good"));
  EXPECT_EQ(f.asked, (std::vector<std::string>{"https://m1/a/" + kDigest + "/f", "https://up/f"}));
  EXPECT_TRUE(s.pauses.empty());
}

TEST(PinnedDownload, CancelStopsEverything) {
  ScriptedFetch f;
  f.script = {failure(FetchErrorKind::Transient, "t1"), std::unexpected(FetchError{FetchErrorKind::Cancelled, {}})};
  RecordingSleeper s;
  auto got = egress_download_pinned(std::vector<std::string>{"https://m1", "https://m2"}, {kDigest, "f"},
                                    "https://up/f", kAcceptGood, s, f.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FetchErrorKind::Cancelled);
  EXPECT_EQ(got.error().text(), "cancelled");
  EXPECT_EQ(f.asked.size(), 2u);
  EXPECT_EQ(s.pauses, (std::vector<std::chrono::nanoseconds>{1s}));
}

// The whole road against the local server: mirrors in order through the gate,
// pauses, digest refusal, and the accepted bytes written atomically.
TEST(PinnedDownload, ThroughTheGateAgainstLocalMirrors) {
  auto& server = testing::test_server();
  testing::LedgerProbe probe;
  const GateOptions options = server.options(probe.ledger);
  const ContentPin pin{sha256_hex(std::string_view("good")), "model.onnx"};
  std::vector<std::string> asked;
  const PinFetch fetch = [&](const std::string& url) {
    asked.push_back(url);
    FetchRequest r;
    r.url = url;
    r.destination = "model-host";
    r.purpose = "On-device AI: test model";
    r.category = EgressCategory::Model;
    return egress_fetch_simple(r, options);
  };
  const PinVerify verify = [&](std::span<const std::uint8_t> b) { return pin_matches(pin, b); };
  const std::string busy = server.url("a.test", "/status/503");
  const std::string wrong = server.url("a.test", "/text/evil");
  const std::string good = server.url("b.test", "/text/good");

  RecordingSleeper s;
  const std::vector<std::string> origins = {busy, good};
  const std::string upstream = server.url("a.test", "/text/evil/model.onnx");
  auto got = egress_download_pinned(origins, pin, upstream, verify, s, fetch);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes_of("good"));
  const std::string tail = "/a/" + pin.sha256 + "/model.onnx";
  EXPECT_EQ(asked, (std::vector<std::string>{busy + tail, busy + tail, busy + tail, upstream, good + tail}));
  EXPECT_EQ(s.pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(probe.events().size(), 5u + 2u);  // five outbound, inbound for the two bodies

  // Every source wrong: the joined message names each refusal.
  RecordingSleeper s2;
  auto refused = egress_download_pinned(std::vector<std::string>{wrong}, pin, std::nullopt, verify, s2, fetch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "every origin failed for model.onnx: " + wrong + tail +
                                        ": checksum mismatch -- the file does not match its pinned hash");

  const bv::testing::TempDir temp_dir("bv-pinned");
  const fs::path& dir = temp_dir.path();
  const fs::path target = dir / "model.onnx";
  ASSERT_TRUE(egress_write_file_atomic(target, dir / "model.onnx.partial", *got));
  EXPECT_EQ(*read_file(target, 100), "good");
  EXPECT_FALSE(fs::exists(dir / "model.onnx.partial"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(PinnedWrite, ReplacesTheTargetOrLeavesItAlone) {
  const bv::testing::TempDir temp_dir("bv-pinned");
  const fs::path& dir = temp_dir.path();
  const fs::path target = dir / "f.bin";
  const fs::path temp = dir / "f.bin.partial";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  ASSERT_TRUE(write_file_atomic(temp, std::string_view("stale partial")));

  ASSERT_TRUE(egress_write_file_atomic(target, temp, bytes_of("new bytes")));
  EXPECT_EQ(*read_file(target, 100), "new bytes");
  EXPECT_FALSE(fs::exists(temp));

  // The rename fails (a folder stands at the target): the old state stays, the
  // temporary file is removed.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  auto err = egress_write_file_atomic(blocked, dir / "blocked.partial", bytes_of("x"));
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("cannot replace"), std::string::npos) << err.error();
  EXPECT_FALSE(fs::exists(dir / "blocked.partial"));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // The temporary file cannot be created: nothing is written.
  auto no_dir = egress_write_file_atomic(dir / "g.bin", dir / "missing" / "g.partial", bytes_of("x"));
  ASSERT_FALSE(no_dir);
  EXPECT_FALSE(fs::exists(dir / "g.bin"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::egress
