// The update service: its files, this platform's answers, the full check,
// download and staging path of a platform that installs (through the real
// gate to the local TLS server, signed with the minisign tool), and the
// background thread's timing on a manual clock.
#include "desktop/updater.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "egress/hosts.hpp"
#include "temp_dir.hpp"
#include "updates/update_feed.hpp"
#include "test_server.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using egress::testing::LedgerProbe;
using egress::testing::test_server;
using records::UpdateState;
using records::UpdateStatus;
using testing::config_with;
using testing::keys;
using testing::kRunning;
using testing::UpdateServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }


void expect_status(const UpdateStatus& s, UpdateState state, std::optional<std::string> version = std::nullopt,
                   std::optional<std::string> notes = std::nullopt) {
  EXPECT_EQ(s.status, state);
  EXPECT_EQ(s.version, version);
  EXPECT_EQ(s.notes, notes);
}

// Places a staging by hand, as an earlier download would have left it.
void place_staging(const fs::path& data, std::string_view version, std::string_view archive,
                   const std::string& signature) {
  write_text(data / "updates" / "staged-update.bin", archive);
  write_text(data / "updates" / "staged-update.json", records::StagedMeta{std::string(version), signature}.serialize());
}

bool staging_present(const fs::path& data) {
  return fs::exists(data / "updates" / "staged-update.bin") || fs::exists(data / "updates" / "staged-update.json");
}

// ---- the files -------------------------------------------------------------------

TEST(UpdatePrefs, ReadingTable) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"{}", true},
      {R"({"auto_install":false})", false},
      {R"({"auto_install":true})", true},
      {R"({"auto_install":"false"})", true},
      {R"({"auto_install":false,"other":1})", false},
      {R"({"auto_install":false,"auto_install":false})", true},
      {R"({"auto_install":false} x)", true},
      {"{\"auto_install\":false} \n", false},
      {"[false]", false},
      {"[]", true},
      {"not json", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_update_prefs(text), want) << text;
}

TEST(UpdatePrefs, WrittenAtomicallyAndReadBack) {
  TempDir data;
  auto updater = Updater::create(config_with({{"pubkey", "k"}, {"endpoints", nlohmann::json::array({"https://u/"})}}), data.path(), {});
  ASSERT_TRUE(updater);
  EXPECT_TRUE(read_update_prefs(data.path()));  // no file
  ASSERT_TRUE(write_update_prefs(*updater, false));
  EXPECT_EQ(read_text(data / "update-prefs.json"), R"({"auto_install":false})");
  EXPECT_FALSE(fs::exists(data / "update-prefs.json.partial"));
  EXPECT_FALSE(read_update_prefs(data.path()));
  ASSERT_TRUE(write_update_prefs(*updater, true));
  EXPECT_TRUE(read_update_prefs(data.path()));

  // The folder is not made here: its absence is the operating system's text.
  auto gone = Updater::create(config_with({{"pubkey", "k"}, {"endpoints", nlohmann::json::array({"https://u/"})}}), data / "missing", {});
  auto written = write_update_prefs(*gone, false);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("No such file or directory"), std::string::npos) << written.error();
}

TEST(StagedFiles, ReadingTable) {
  const std::string meta = records::StagedMeta{"1.2.0", "sig"}.serialize();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool staged;
  };
  const Case cases[] = {
      {"valid",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", meta);
         write_text(u / "staged-update.bin", "a");
       },
       true},
      {"running version",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", records::StagedMeta{kRunning, "sig"}.serialize());
         write_text(u / "staged-update.bin", "a");
       },
       false},
      {"older version",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", records::StagedMeta{"0.9.0", "sig"}.serialize());
         write_text(u / "staged-update.bin", "a");
       },
       false},
      {"archive missing", [&](const fs::path& u) { write_text(u / "staged-update.json", meta); }, false},
      {"archive is a folder",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", meta);
         fs::create_directories(u / "staged-update.bin");
       },
       false},
      {"archive is a link to a file",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", meta);
         write_text(u / "real.bin", "a");
         fs::create_symlink(u / "real.bin", u / "staged-update.bin");
       },
       true},
      {"archive is a dangling link",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", meta);
         fs::create_symlink(u / "nowhere.bin", u / "staged-update.bin");
       },
       false},
      {"metadata of stray bytes",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", std::string("\xff\x00{\"version\"", 12));
         write_text(u / "staged-update.bin", "a");
       },
       false},
      {"metadata missing a key",
       [&](const fs::path& u) {
         write_text(u / "staged-update.json", R"({"version":"1.2.0"})");
         write_text(u / "staged-update.bin", "a");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir data;
    fs::create_directories(data / "updates");
    c.place(data / "updates");
    Updater updater(data.path(), kRunning, "k", "https://u/", {});
    auto staged = updater.read_staged();
    EXPECT_EQ(staged.has_value(), c.staged) << c.name;
    if (staged) {
      EXPECT_EQ(*staged, (records::StagedMeta{"1.2.0", "sig"})) << c.name;
    }
    // Reading never removes anything.
    EXPECT_TRUE(fs::exists(data / "updates" / "staged-update.json")) << c.name;
  }
}

TEST(StagedFiles, ClearingRemovesBothAndSucceedsWithNothingThere) {
  TempDir data;
  Updater updater(data.path(), kRunning, "k", "https://u/", {});
  updater.clear_staged();  // no folder at all
  place_staging(data.path(), "1.2.0", "a", "sig");
  updater.clear_staged();
  EXPECT_FALSE(staging_present(data.path()));
  EXPECT_TRUE(fs::is_directory(data / "updates"));
}

TEST(UpdaterSetup, MadeOnlyFromAUsableUpdaterSection) {
  TempDir data;
  struct Case {
    nlohmann::json section;
    bool made;
  };
  const Case cases[] = {
      {{{"pubkey", "k"}, {"endpoints", nlohmann::json::array({"https://a/", "https://b/"})}}, true},
      {{{"pubkey", 7}, {"endpoints", nlohmann::json::array({"https://a/"})}}, false},
      {{{"endpoints", nlohmann::json::array({"https://a/"})}}, false},
      {{{"pubkey", "k"}, {"endpoints", nlohmann::json::array()}}, false},
      {{{"pubkey", "k"}, {"endpoints", nlohmann::json::array({3, "https://a/"})}}, false},
      {{{"pubkey", "k"}, {"endpoints", "https://a/"}}, false},
      {"updater", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Updater::create(config_with(c.section), data.path(), {}) != nullptr, c.made) << c.section.dump();
  context::AppConfiguration none;
  EXPECT_FALSE(Updater::create(none, data.path(), {}));

  auto product = Updater::create(context::built_in_configuration(), data.path(), {});
  ASSERT_TRUE(product);
  EXPECT_EQ(product->running_version(), context::kVersion);
  expect_status(product->status(), UpdateState::Unsupported);
}

TEST(UpdaterSetup, AppBundleIsTheNearestDotAppFolder) {
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"/Applications/Brisvander.app/Contents/MacOS/brisvander", fs::path("/Applications/Brisvander.app")},
      {"/x/Outer.app/Inner.app/bin", fs::path("/x/Outer.app/Inner.app")},
      {"/x/Only.app", fs::path("/x/Only.app")},
      {"/usr/bin/brisvander", std::nullopt},
      {"/x/.app/bin", std::nullopt},
      {"/x/app/bin", std::nullopt},
      {"/x/Thing.apps/bin", std::nullopt},
      {"relative/Rel.app/bin", fs::path("relative/Rel.app")},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(find_app_bundle(path), want) << path;
}

// ---- the local TLS server and the egress hosts ----------------------------------

// The headers a request carried beyond the transport's own.
std::vector<std::pair<std::string, std::string>> own_headers(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) {
    const auto name = h[0].get<std::string>();
    if (name == "Host" || name == "Accept" || name == "Accept-Encoding" || name == "User-Agent") continue;
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

// ---- this platform ----------------------------------------------------------------

using ThisPlatform = UpdateServer;

TEST_F(ThisPlatform, CheckIsUnsupportedMakesNoRequestAndKeepsTheId) {
  offer("1.2.0");
  auto updater = make("linux");
  ASSERT_TRUE(updater);
  expect_status(updater->status(), UpdateState::Unsupported);
  auto id = update_id_text(*updater);
  ASSERT_TRUE(id) << id.error();
  auto checked = updater->check(*id);
  ASSERT_TRUE(checked) << checked.error();
  expect_status(*checked, UpdateState::Unsupported);
  const std::string first = read_text(data_ / "update-id");
  EXPECT_FALSE(first.empty());
  ASSERT_TRUE(update_id_text(*updater));
  EXPECT_EQ(read_text(data_ / "update-id"), first);

  expect_status(updater->check_and_stage(*id), UpdateState::Unsupported);
  auto download = updater->download_and_stage();
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "no_update");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(probe_.events().empty());
  EXPECT_FALSE(staging_present(data_.path()));
}

TEST_F(ThisPlatform, InstallAnswersInItsOrder) {
  auto updater = make("linux");
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->install_staged(), "nothing_staged");

  const std::string archive = "the archive";
  // A capture running: answered before any file is looked at.
  place_staging(data_.path(), "1.2.0", archive, keys().sign(archive, "1.2.0", "other"));
  live_ = true;
  EXPECT_EQ(updater->install_staged(), "live_session_running");
  EXPECT_TRUE(staging_present(data_.path()));
  live_ = false;

  // A signature by another key: both files go.
  EXPECT_EQ(updater->install_staged(), "verify_failed");
  EXPECT_FALSE(staging_present(data_.path()));

  // A good signature: no install step here, and the staging stays.
  place_staging(data_.path(), "1.2.0", archive, keys().sign(archive, "1.2.0"));
  EXPECT_EQ(updater->install_staged(), "unsupported");
  EXPECT_TRUE(fs::exists(data_ / "updates" / "staged-update.bin"));
  EXPECT_TRUE(fs::exists(data_ / "updates" / "staged-update.json"));
  EXPECT_EQ(updater->ready_version(), std::nullopt);

  // A signature naming another version than the staged one fails too.
  place_staging(data_.path(), "1.2.0", archive, keys().sign(archive, "1.3.0"));
  EXPECT_EQ(updater->install_staged(), "verify_failed");
  EXPECT_FALSE(staging_present(data_.path()));
}

TEST_F(ThisPlatform, OversizeStagedArchiveFailsAsABadSignatureWithoutBeingRead) {
  auto updater = make("linux");
  ASSERT_TRUE(updater);
  place_staging(data_.path(), "1.2.0", "", keys().sign("", "1.2.0"));
  // Sparse: the size is there, the bytes are not.
  fs::resize_file(data_ / "updates" / "staged-update.bin", kArchiveByteLimit + 1);
  EXPECT_EQ(updater->install_staged(), "verify_failed");
  EXPECT_FALSE(staging_present(data_.path()));
}

TEST_F(ThisPlatform, ExitInstallFollowsThePreference) {
  auto updater = make("linux");
  ASSERT_TRUE(updater);
  const std::string archive = "the archive";
  // A bad signature shows whether the install ran: it removes the staging.
  place_staging(data_.path(), "1.2.0", archive, keys().sign(archive, "1.2.0", "other"));
  ASSERT_TRUE(write_update_prefs(*updater, false));
  updater->install_on_exit();
  EXPECT_TRUE(staging_present(data_.path()));
  ASSERT_TRUE(write_update_prefs(*updater, true));
  updater->install_on_exit();
  EXPECT_FALSE(staging_present(data_.path()));
}

TEST_F(ThisPlatform, UpdateIdThatCannotBeMadeAnswersTheSystemText) {
  write_text(data_ / "file", "not a folder");
  UpdaterParts parts;
  auto updater = Updater::create(config_with({{"pubkey", "k"}, {"endpoints", nlohmann::json::array({"https://u/"})}}), data_ / "file" / "data",
                                 std::move(parts));
  auto id = update_id_text(*updater);
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().empty());
}

// ---- a platform that installs ------------------------------------------------------

using InstallingPlatform = UpdateServer;

// The data folder deleted under the running program: neither an update's
// download nor the update id makes it again.
TEST_F(InstallingPlatform, ADataFolderDeletedUnderTheProgramIsNotMadeAgainByAnUpdate) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  offer("1.2.0");
  auto id = update_id_text(*updater);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(updater->check(*id));
  fs::remove_all(data_.path());
  auto staged = updater->download_and_stage();
  EXPECT_FALSE(staged);
  EXPECT_FALSE(update_id_text(*updater));
  EXPECT_FALSE(fs::exists(data_.path())) << "made again";
}

TEST_F(InstallingPlatform, IdleAvailableReadyThroughTheGate) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  expect_status(updater->status(), UpdateState::Idle);
  const std::string archive = offer("1.2.0");
  auto id = update_id_text(*updater);
  ASSERT_TRUE(id);

  auto checked = updater->check(*id);
  ASSERT_TRUE(checked) << checked.error();
  expect_status(*checked, UpdateState::Available, "1.2.0", "notes of 1.2.0");
  auto staged = updater->download_and_stage();
  ASSERT_TRUE(staged) << staged.error();
  expect_status(*staged, UpdateState::Ready, "1.2.0");
  EXPECT_EQ(read_text(data_ / "updates" / "staged-update.bin"), archive);
  auto meta = records::parse_staged_meta(read_text(data_ / "updates" / "staged-update.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, "1.2.0");
  EXPECT_EQ(updater->ready_version(), "1.2.0");
  live_ = true;
  EXPECT_EQ(updater->ready_version(), std::nullopt);
  live_ = false;

  // The feed request carries the id and nothing else of ours; the archive request nothing.
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/files/" + case_ + "/feed/windows/x86_64/1.0.0");
  EXPECT_EQ(own_headers(seen[0]), (std::vector<std::pair<std::string, std::string>>{{"X-Brisvander-Update-Id", *id}}));
  EXPECT_EQ(seen[1]["path"], "/files/" + case_ + "/archive-1.2.0.bin");
  EXPECT_TRUE(own_headers(seen[1]).empty());

  // The ledger names the hosts, the two purposes and the account category.
  auto events = probe_.events();
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool download = i >= 2;
    EXPECT_EQ(events[i].destination, download ? "b.test" : "a.test");
    EXPECT_EQ(events[i].purpose, download ? "app-update-download" : "app-update-check");
    EXPECT_EQ(events[i].category, egress::EgressCategory::Account);
    EXPECT_EQ(events[i].direction, i % 2 == 0 ? egress::EgressDirection::Outbound : egress::EgressDirection::Inbound);
  }

  // A newer offer stays hidden behind the staging, and a cycle downloads nothing.
  offer("1.3.0");
  expect_status(updater->check_and_stage(*id), UpdateState::Ready, "1.2.0");
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(read_text(data_ / "updates" / "staged-update.bin"), archive);
}

TEST_F(InstallingPlatform, FlawsOfTheFeedClearTheOfferWithoutAnError) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"white space", [&] { put_feed(" \n\t "); }},
      {"the running version", [&] { offer(kRunning); }},
      {"an archive on another host", [&] { offer("1.2.0", "good", "c.test"); }},
      {"not a feed", [&] { put_feed("{\"version\":"); }},
  };
  for (const auto& [name, publish] : cases) {
    offer("1.1.0");
    auto before = updater->check("id");
    ASSERT_TRUE(before) << before.error();
    expect_status(*before, UpdateState::Available, "1.1.0", "notes of 1.1.0");
    publish();
    auto after = updater->check("id");
    ASSERT_TRUE(after) << name << ": " << after.error();
    expect_status(*after, UpdateState::Idle);
  }
}

TEST_F(InstallingPlatform, EndpointFailuresKeepTheOldOffer) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  offer("1.1.0");
  ASSERT_TRUE(updater->check("id"));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"an endpoint not on the feed host",
       [&] {
         auto hosts = egress::egress_hosts();
         hosts.update_feed = "elsewhere.test";
         egress::set_egress_hosts(hosts);
       },
       "the update address is not one of ours"},
      {"no feed: the server answers 404", [&] { fs::remove(test_server().files_dir() + "/" + case_ + "/feed/windows/x86_64/1.0.0"); }, "network"},
      {"a feed above 1 MiB", [&] { put_feed(std::string(kFeedByteLimit + 1, ' ')); }, "network"},
  };
  for (const auto& c : cases) {
    use_test_hosts();
    c.arrange();
    auto checked = updater->check("id");
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
    use_test_hosts();
    expect_status(updater->status(), UpdateState::Available, "1.1.0", "notes of 1.1.0");
  }
}

TEST_F(InstallingPlatform, ServerErrorAnswersNetwork) {
  auto updater = make("windows", "https://a.test/status/500/{{target}}");
  ASSERT_TRUE(updater);
  auto checked = updater->check("id");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "network");
}

TEST_F(InstallingPlatform, BadArchiveLeavesTheEarlierStagingUntouched) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  const std::string archive = offer("1.2.0");
  ASSERT_TRUE(updater->check("id"));
  ASSERT_TRUE(updater->download_and_stage());
  const std::string meta = read_text(data_ / "updates" / "staged-update.json");

  offer("1.3.0", "other");
  ASSERT_TRUE(updater->check("id"));
  auto staged = updater->download_and_stage();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "verify_failed");
  EXPECT_EQ(read_text(data_ / "updates" / "staged-update.bin"), archive);
  EXPECT_EQ(read_text(data_ / "updates" / "staged-update.json"), meta);

  // An archive that has gone from the server is a network failure.
  offer("1.4.0");
  ASSERT_TRUE(updater->check("id"));
  fs::remove(test_server().files_dir() + "/" + case_ + "/archive-1.4.0.bin");
  staged = updater->download_and_stage();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "network");
  EXPECT_EQ(read_text(data_ / "updates" / "staged-update.bin"), archive);
}

TEST_F(InstallingPlatform, AutoInstallOffChecksButNeverDownloads) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  ASSERT_TRUE(write_update_prefs(*updater, false));
  offer("1.2.0");
  expect_status(updater->check_and_stage("id"), UpdateState::Available, "1.2.0", "notes of 1.2.0");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(staging_present(data_.path()));

  ASSERT_TRUE(write_update_prefs(*updater, true));
  expect_status(updater->check_and_stage("id"), UpdateState::Ready, "1.2.0");
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(InstallingPlatform, UnwritableDataFolderAnswersTheSystemText) {
  auto updater = make("windows");
  ASSERT_TRUE(updater);
  offer("1.2.0");
  ASSERT_TRUE(updater->check("id"));
  write_text(data_ / "updates", "a file where the folder goes");
  auto staged = updater->download_and_stage();
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error(), "verify_failed");
  EXPECT_NE(staged.error(), "network");
  EXPECT_FALSE(staged.error().empty());
  EXPECT_EQ(read_text(data_ / "updates"), "a file where the folder goes");
}

// ---- the thread on a manual clock --------------------------------------------------

// Sleeping advances the clock; a test may add a jump after a given sleep.
class ScriptedSleeper final : public Sleeper {
 public:
  explicit ScriptedSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    clock_.advance(d);
    if (after_sleep) after_sleep(sleeps);
    ++sleeps;
  }
  std::function<void(int)> after_sleep;
  int sleeps = 0;

 private:
  ManualClock& clock_;
};

struct ThreadRun {
  ManualClock clock;
  ScriptedSleeper sleeper{clock};
  WallTime start = clock.wall_now();
  std::vector<long> cycles;  // seconds of wall time after start at which each feed fetch began
  std::chrono::seconds cycle_length{0};

  std::shared_ptr<Updater> updater(const fs::path& data) {
    UpdaterParts parts;
    parts.platform = "windows";
    parts.fetcher = [this](const std::string&, updater::UpdateAddressKind, const UpdateHeaders&, std::uint64_t,
                           std::chrono::milliseconds) -> std::expected<std::vector<std::uint8_t>, std::string> {
      cycles.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now() - start).count());
      clock.advance(cycle_length);
      return bytes_of(" ");
    };
    return std::make_shared<Updater>(data, kRunning, "k", "https://a.test/feed", std::move(parts));
  }
};

class UpdaterThread : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = egress::egress_hosts();
    auto hosts = saved_;
    hosts.update_feed = "a.test";
    egress::set_egress_hosts(hosts);
  }
  void TearDown() override { egress::set_egress_hosts(saved_); }
  egress::EgressHosts saved_;
};

TEST_F(UpdaterThread, FirstCycleAfterAMinuteThenHourlyFromTheEndOfEach) {
  TempDir data;
  ThreadRun run;
  run.cycle_length = std::chrono::seconds(100);
  auto updater = run.updater(data.path());
  updater_thread_main(updater, run.clock, run.sleeper, [&] { return run.cycles.size() < 3; });
  EXPECT_EQ(run.cycles, (std::vector<long>{60, 3760, 7460}));
  EXPECT_TRUE(fs::exists(data / "update-id"));
}

TEST_F(UpdaterThread, AnOverrunOf360SecondsRunsACycleAtOnce) {
  // The fifth sleep after the first cycle lasts 60 s plus the jump.
  const std::pair<long, long> cases[] = {{300, 660}, {299, 3719}};
  for (const auto& [jump, second_cycle] : cases) {
    TempDir data;
    ThreadRun run;
    run.sleeper.after_sleep = [&](int n) {
      if (n == 5) run.clock.advance(std::chrono::seconds(jump));
    };
    auto updater = run.updater(data.path());
    updater_thread_main(updater, run.clock, run.sleeper, [&] { return run.cycles.size() < 2; });
    EXPECT_EQ(run.cycles, (std::vector<long>{60, second_cycle})) << jump;
  }
}

TEST_F(UpdaterThread, AClockThatGoesBackRunsNoCycle) {
  TempDir data;
  ThreadRun run;
  run.sleeper.after_sleep = [&](int n) {
    if (n == 5) run.clock.set_wall(run.clock.wall_now() - std::chrono::hours(2));
  };
  auto updater = run.updater(data.path());
  // 100 turns: without the jump back a second cycle would have run at 3660 s.
  updater_thread_main(updater, run.clock, run.sleeper, [&] { return run.sleeper.sleeps < 100; });
  EXPECT_EQ(run.cycles, (std::vector<long>{60}));
}

TEST_F(UpdaterThread, AnUpdateIdThatCannotBeMadeSkipsTheCheck) {
  TempDir data;
  write_text(data / "file", "not a folder");
  ThreadRun run;
  auto updater = run.updater(data / "file" / "data");
  updater_thread_main(updater, run.clock, run.sleeper, [&] { return run.sleeper.sleeps < 130; });
  EXPECT_TRUE(run.cycles.empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
