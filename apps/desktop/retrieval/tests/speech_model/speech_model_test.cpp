#include "retrieval/speech_model.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <system_error>

#include "base/testing/scoped_env.hpp"
#include "base/thread.hpp"
#include "records/json.hpp"
#include "support.hpp"

namespace bv::retrieval {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
namespace tl = transcription::local;
using testing::bytes_of;
using testing::eventually;
using testing::test_server;
using namespace std::chrono_literals;

constexpr std::uint64_t kNeed = 242'609'741;  // the model and 50 MiB

// The speech model routines on the models fixture's application: the real
// catalogue over four small files in the release's names and sizes, served
// from the local HTTPS server, with the fixture's mount list and free space.
class SpeechModelTest : public testing::ModelsTest {
 protected:
  SpeechModelTest() {
    for (std::size_t i = 0; i < tl::kSpeechModelFiles.size(); ++i) {
      bodies_.push_back(bytes_of("speech model file " + std::to_string(i) + std::string(3000 + i * 77, 'x')));
      digests_.push_back(sha256_hex(bodies_.back()));
    }
    mirror_ = server_url("a.test", "/files/" + prefix_ + "/speech");
    register_services();
  }

  // Makes the services again from mirror_ (call after changing it).
  void register_services() {
    tl::SpeechModelSource source;
    source.files.clear();
    for (std::size_t i = 0; i < tl::kSpeechModelFiles.size(); ++i) {
      source.files.push_back({tl::kSpeechModelFiles[i].name, digests_[i], tl::kSpeechModelFiles[i].size});
    }
    source.mirrors = {mirror_};
    source.upstream_base = server_url("models.test", "/files/" + prefix_ + "/no-such-hub");
    source.sleeper = &sleeper_;
    source.fetch = [this](const egress::FetchRequest& r, const egress::FetchProgress& p,
                          const egress::FetchCancel& c) {
      {
        std::lock_guard l(mutex_);
        requests_.push_back(r.url);
      }
      return egress::egress_fetch(r, p, c, options_);
    };
    auto services = std::make_shared<SpeechModelServices>();
    services->catalogue = tl::ModelCatalogue(std::move(source));
    services->space = services_->space;
    services->spawn = [this](std::string name, std::function<void()> body) {
      if (spawn_error_) throw std::system_error(std::make_error_code(*spawn_error_), "could not start");
      const int now = ++live_threads_;
      int seen = max_live_threads_.load();
      while (now > seen && !max_live_threads_.compare_exchange_weak(seen, now)) {
      }
      ++spawned_;
      return spawn_named(std::move(name), [this, body = std::move(body)] {
        body();
        --live_threads_;
      });
    };
    // The registry keeps the first object of a type, so a change goes into it.
    if (auto registered = state_->try_state<SpeechModelServices>()) {
      *registered = std::move(*services);
    } else {
      state_->manage(services);
    }
  }

  void serve_speech_model() {
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      test_server().put_file(prefix_ + "/speech/a/" + digests_[i] + "/" + std::string(tl::kSpeechModelFiles[i].name),
                             bodies_[i]);
    }
  }

  fs::path folder() const { return dir_ / "data" / "models" / "transcription-local"; }
  fs::path model_files_dir() const { return folder() / tl::kSpeechModelDirName; }

  void install_on_disk() {
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      testing::write_bytes(model_files_dir() / tl::kSpeechModelFiles[i].name, bodies_[i]);
    }
  }

  Result<void> start() { return start_speech_model_download(*app_, model_); }
  SpeechModelStatus status() { return speech_model_status(*app_, *model_); }
  bool thread_ended() {
    return eventually([&] { return !model_->running().load() && live_threads_.load() == 0; });
  }

  std::vector<SpeechModelStatus> progress_events() {
    std::vector<SpeechModelStatus> out;
    for (const testing::Event& e : events()) {
      if (e.name != "speech-model:progress") continue;
      auto v = records::parse_document(e.json);
      EXPECT_TRUE(v) << e.json;
      if (!v) continue;
      SpeechModelStatus s;
      const std::string name = v->at("status").get<std::string>();
      const std::string names[] = {"missing", "downloading", "ready", "failed", "nospace"};
      for (int k = 0; k < 5; ++k) {
        if (name == names[k]) s.status = static_cast<SpeechModelState>(k);
      }
      s.size_bytes = v->at("sizeBytes").get<std::uint64_t>();
      s.done_bytes = v->at("doneBytes").get<std::uint64_t>();
      if (v->contains("noSpace")) {
        s.no_space = records::SpaceShortfall{v->at("noSpace").at("needBytes").get<std::uint64_t>(),
                                             v->at("noSpace").at("freeBytes").get<std::uint64_t>()};
      }
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::vector<std::uint8_t>> bodies_;
  std::vector<std::string> digests_;
  std::string mirror_;
  std::shared_ptr<SpeechModel> model_ = std::make_shared<SpeechModel>();
  std::optional<std::errc> spawn_error_;
  std::atomic<int> live_threads_{0};
  std::atomic<int> max_live_threads_{0};
  std::atomic<int> spawned_{0};
};

TEST_F(SpeechModelTest, CreatedMissingWithTheReleaseSize) {
  const SpeechModelStatus s = model_->status();
  EXPECT_EQ(s.status, SpeechModelState::Missing);
  EXPECT_EQ(s.size_bytes, 190'180'941u);
  EXPECT_EQ(s.done_bytes, 0u);
  EXPECT_FALSE(s.no_space);
  EXPECT_FALSE(model_->running().load());
  EXPECT_FALSE(model_->cancel().load());
  speech_model_cancel(*model_);
  EXPECT_TRUE(model_->cancel().load());
}

TEST_F(SpeechModelTest, LiveModelsDirMakesTheFolderWithItsParents) {
  auto made = live_models_dir(*app_, "transcription-local");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, folder());
  EXPECT_TRUE(fs::is_directory(folder()));
  auto again = live_models_dir(*app_, "transcription-local");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, folder());
}

TEST_F(SpeechModelTest, UnusableFolderFailsTheStartAndReadsAsNotInstalled) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"unresolvable data folder",
       [&] { state_->try_state<AppEnvironment>()->data_dir.reset(); },
       "could not resolve app data directory: "},
      {"models folder is a file",
       [&] {
         fs::create_directories(dir_ / "data");
         testing::write_bytes(dir_ / "data" / "models", bytes_of("not a folder"));
       },
       std::error_code(ENOTDIR, std::generic_category()).message()},
      // Deleted under the running program: neither a start nor a look at
      // the model makes it again around a model.
      {"data folder deleted", [] {}, std::error_code(ENOENT, std::generic_category()).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild();
    register_services();
    model_ = std::make_shared<SpeechModel>();
    std::error_code ec;
    fs::remove_all(dir_ / "data", ec);
    c.spoil();
    const bool data_there = fs::exists(dir_ / "data");
    model_->update([](SpeechModelStatus& s) {
      s.status = SpeechModelState::Ready;
      s.done_bytes = s.size_bytes;
    });
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error_start)) << started.error();
    EXPECT_FALSE(model_->running().load());
    EXPECT_EQ(spawned_.load(), 0);
    const SpeechModelStatus s = status();
    EXPECT_EQ(s.status, SpeechModelState::Missing);
    EXPECT_EQ(s.done_bytes, 0u);
    EXPECT_EQ(fs::exists(dir_ / "data"), data_there) << "the data folder made again";
  }
}

TEST_F(SpeechModelTest, InstalledModelStartsNothingAndReadsReadyAtTheNextRequest) {
  install_on_disk();
  ASSERT_TRUE(start());
  EXPECT_FALSE(model_->running().load());
  EXPECT_EQ(spawned_.load(), 0);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(model_->status().status, SpeechModelState::Missing);

  const SpeechModelStatus s = status();
  EXPECT_EQ(s.status, SpeechModelState::Ready);
  EXPECT_EQ(s.done_bytes, s.size_bytes);
  // The start left the flag clear, so the record keeps following the disk.
  fs::remove_all(model_files_dir());
  EXPECT_EQ(status().status, SpeechModelState::Missing);
}

TEST_F(SpeechModelTest, ReadyModelWhoseFilesGoReadsMissing) {
  install_on_disk();
  ASSERT_EQ(status().status, SpeechModelState::Ready);
  fs::remove(model_files_dir() / "tokens.txt");
  const SpeechModelStatus s = status();
  EXPECT_EQ(s.status, SpeechModelState::Missing);
  EXPECT_EQ(s.done_bytes, 0u);
  // Failed and nospace stay as they are while the files are absent.
  for (SpeechModelState kept : {SpeechModelState::Failed, SpeechModelState::NoSpace}) {
    model_->update([kept](SpeechModelStatus& r) {
      r.status = kept;
      r.done_bytes = 7;
    });
    EXPECT_EQ(status().status, kept);
    EXPECT_EQ(status().done_bytes, 7u);
  }
}

TEST_F(SpeechModelTest, ServedDownloadGoesThroughProgressToReady) {
  serve_speech_model();
  ASSERT_TRUE(start());
  ASSERT_TRUE(thread_ended());
  EXPECT_EQ(spawned_.load(), 1);

  const std::vector<SpeechModelStatus> seen = progress_events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().status, SpeechModelState::Downloading);
  EXPECT_EQ(seen.front().done_bytes, 0u);
  bool progressed = false;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status, SpeechModelState::Downloading);
    EXPECT_GE(seen[i].done_bytes, seen[i - 1].done_bytes);
    progressed = progressed || seen[i].done_bytes > 0;
  }
  EXPECT_TRUE(progressed);
  EXPECT_EQ(seen.back().status, SpeechModelState::Ready);
  EXPECT_EQ(seen.back().done_bytes, 190'180'941u);
  for (const SpeechModelStatus& s : seen) EXPECT_FALSE(s.no_space);

  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    EXPECT_EQ(testing::read_bytes(model_files_dir() / tl::kSpeechModelFiles[i].name), bodies_[i]);
  }
  const SpeechModelStatus s = status();
  EXPECT_EQ(s.status, SpeechModelState::Ready);
  EXPECT_EQ(s.done_bytes, s.size_bytes);
}

TEST_F(SpeechModelTest, SpaceRuleDecidesWhetherTheDownloadStarts) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free;  // none: the mount list cannot be read
    bool mount_list_is_folder = false;
    bool starts = true;
  };
  const std::vector<Case> cases{
      {"free space unknown", std::nullopt, false, true},
      {"mount list unreadable", 1, true, true},
      {"exactly the need", kNeed, false, true},
      {"one byte short", kNeed - 1, false, false},
      {"150,000,000 bytes", 150'000'000, false, false},
  };
  serve_speech_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_ / "data", ec);
    fs::create_directories(dir_ / "data");
    fs::remove_all(dir_ / "mounts", ec);
    if (c.mount_list_is_folder) {
      fs::create_directories(dir_ / "mounts");
    } else if (c.free) {
      testing::write_bytes(dir_ / "mounts", bytes_of("/dev/vda / ext4 rw 0 0\n"));
    }
    free_bytes_ = c.free;
    model_ = std::make_shared<SpeechModel>();
    clear_records();
    spawned_ = 0;

    ASSERT_TRUE(start());
    ASSERT_TRUE(thread_ended());
    const std::vector<SpeechModelStatus> seen = progress_events();
    ASSERT_FALSE(seen.empty());
    if (c.starts) {
      EXPECT_EQ(spawned_.load(), 1);
      EXPECT_EQ(seen.back().status, SpeechModelState::Ready);
      continue;
    }
    EXPECT_EQ(spawned_.load(), 0);
    EXPECT_FALSE(model_->running().load());
    ASSERT_EQ(seen.size(), 1u);
    const SpeechModelStatus s = status();
    EXPECT_EQ(s.status, SpeechModelState::NoSpace);
    EXPECT_EQ(s.done_bytes, 0u);
    ASSERT_TRUE(s.no_space);
    EXPECT_EQ(s.no_space->need_bytes, kNeed);
    EXPECT_EQ(s.no_space->free_bytes, *c.free);
    EXPECT_EQ(seen[0].status, SpeechModelState::NoSpace);
    ASSERT_TRUE(seen[0].no_space);
    EXPECT_EQ(seen[0].no_space->need_bytes, kNeed);
    EXPECT_EQ(seen[0].no_space->free_bytes, *c.free);

    // Once there is room a later start goes on, and the shortfall is gone.
    free_bytes_ = kNeed;
    clear_records();
    ASSERT_TRUE(start());
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(spawned_.load(), 1);
    EXPECT_EQ(status().status, SpeechModelState::Ready);
    EXPECT_FALSE(status().no_space);
    for (const SpeechModelStatus& e : progress_events()) EXPECT_FALSE(e.no_space);
  }
}

TEST_F(SpeechModelTest, RefusalEventCarriesExactlyTheStatusKeys) {
  free_bytes_ = 150'000'000;
  ASSERT_TRUE(start());
  const std::vector<testing::Event> seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "speech-model:progress");
  EXPECT_EQ(seen[0].json,
            R"({"status":"nospace","sizeBytes":190180941,"doneBytes":0,)"
            R"("noSpace":{"needBytes":242609741,"freeBytes":150000000}})");
}

TEST_F(SpeechModelTest, ModelThatArrivesAfterARefusalReadsReadyWithoutTheShortfall) {
  free_bytes_ = 150'000'000;
  ASSERT_TRUE(start());
  ASSERT_TRUE(status().no_space);
  install_on_disk();
  const SpeechModelStatus s = status();
  EXPECT_EQ(s.status, SpeechModelState::Ready);
  EXPECT_EQ(s.done_bytes, s.size_bytes);
  EXPECT_FALSE(s.no_space);
}

TEST_F(SpeechModelTest, SpaceNeedSaturatesAtTheLargestSize) {
  model_ = std::make_shared<SpeechModel>(std::numeric_limits<std::uint64_t>::max() - 10);
  free_bytes_ = std::numeric_limits<std::uint64_t>::max() - 1;
  ASSERT_TRUE(start());
  EXPECT_EQ(spawned_.load(), 0);
  const SpeechModelStatus s = status();
  EXPECT_EQ(s.status, SpeechModelState::NoSpace);
  ASSERT_TRUE(s.no_space);
  EXPECT_EQ(s.no_space->need_bytes, std::numeric_limits<std::uint64_t>::max());
}

// A mirror that answers only after the gate gave up waiting holds the
// download on its first file for as long as the test needs.
class StalledSpeechModelTest : public SpeechModelTest {
 protected:
  StalledSpeechModelTest() {
    options_.head_timeout = 2000ms;
    mirror_ = server_url("a.test", "/stall/10000");
    register_services();
  }
  bool stalled() {
    return eventually([&] {
      for (const std::string& url : requests()) {
        if (url.find("/stall/") != std::string::npos) return true;
      }
      return false;
    });
  }
};

TEST_F(StalledSpeechModelTest, CancelDuringTheDownloadEndsMissing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(stalled());
  EXPECT_TRUE(model_->running().load());
  EXPECT_EQ(status().status, SpeechModelState::Downloading);

  // While it runs a second start changes nothing, and the status request
  // leaves the record alone even though the files now look present.
  ASSERT_TRUE(start());
  EXPECT_EQ(spawned_.load(), 1);
  install_on_disk();
  EXPECT_EQ(status().status, SpeechModelState::Downloading);
  EXPECT_EQ(status().done_bytes, 0u);

  speech_model_cancel(*model_);
  ASSERT_TRUE(thread_ended());
  const SpeechModelStatus s = model_->status();
  EXPECT_EQ(s.status, SpeechModelState::Missing);
  EXPECT_EQ(s.done_bytes, 0u);
  EXPECT_EQ(progress_events().back().status, SpeechModelState::Missing);
  EXPECT_EQ(spawned_.load(), 1);
  EXPECT_EQ(max_live_threads_.load(), 1);
  // A cancel removes what it had; the next start begins again with the flag cleared.
  EXPECT_FALSE(fs::exists(model_files_dir()));
  ASSERT_TRUE(start());
  EXPECT_FALSE(model_->cancel().load());
  EXPECT_EQ(spawned_.load(), 2);
  speech_model_cancel(*model_);
  ASSERT_TRUE(thread_ended());
}

TEST_F(StalledSpeechModelTest, StartsAndCancelsInAnyOrderKeepOneDownload) {
  // Each download reports its end once (ready, failed or missing); a new
  // thread may start only after every earlier one reported it.
  auto ended_downloads = [&] {
    int n = 0;
    for (const SpeechModelStatus& e : progress_events()) {
      if (e.status != SpeechModelState::Downloading && e.status != SpeechModelState::NoSpace) ++n;
    }
    return n;
  };
  // The front end's commands all arrive on the one event-loop thread.
  const std::string pattern = "sscsxcssxccsxscx";  // s start, c cancel, x status
  for (int round = 0; round < 3; ++round) {
    for (char op : pattern) {
      if (op == 's') {
        const int before = spawned_.load();
        ASSERT_TRUE(start());
        if (spawned_.load() > before) {
          EXPECT_EQ(ended_downloads(), before);
        }
      } else if (op == 'c') {
        speech_model_cancel(*model_);
      } else {
        (void)status();
      }
    }
    speech_model_cancel(*model_);
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(ended_downloads(), spawned_.load());
    EXPECT_NE(model_->status().status, SpeechModelState::Downloading);
  }
  EXPECT_GE(spawned_.load(), 3);
}

TEST_F(SpeechModelTest, FailingDownloadEndsFailedWithItsDiagnosticsLine) {
  for (const char* diagnostics : {"1", "0"}) {
    SCOPED_TRACE(diagnostics);
    bv::testing::ScopedEnv env("BRISVANDER_DIAGNOSTICS", diagnostics);
    model_ = std::make_shared<SpeechModel>();
    clear_records();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start());
    const bool ended = thread_ended();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(model_->status().status, SpeechModelState::Failed);
    EXPECT_EQ(progress_events().back().status, SpeechModelState::Failed);
    // Nothing is served (the server answers 404): the event and the state say why.
    EXPECT_NE(events().back().json.find(R"("failure":"server")"), std::string::npos) << events().back().json;
    EXPECT_EQ(model_->status().failure, records::DownloadFailure::Server);
    const bool written = err.find("[SM-01] ") != std::string::npos &&
                         err.find("every origin failed for encoder-epoch-99-avg-1.int8.onnx") != std::string::npos;
    EXPECT_EQ(written, std::string(diagnostics) == "1") << err;
    EXPECT_FALSE(model_->running().load());
  }
  // A failed model starts again on the next request.
  serve_speech_model();
  ASSERT_TRUE(start());
  ASSERT_TRUE(thread_ended());
  EXPECT_EQ(model_->status().status, SpeechModelState::Ready);
  EXPECT_FALSE(model_->status().failure);
  EXPECT_EQ(events().back().json.find("failure"), std::string::npos) << events().back().json;
}

TEST_F(SpeechModelTest, ThreadThatCannotStartClearsTheFlag) {
  spawn_error_ = std::errc::resource_unavailable_try_again;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("could not start"), std::string::npos) << started.error();
  EXPECT_FALSE(model_->running().load());
  EXPECT_EQ(model_->status().status, SpeechModelState::Missing);

  spawn_error_.reset();
  serve_speech_model();
  ASSERT_TRUE(start());
  ASSERT_TRUE(thread_ended());
  EXPECT_EQ(model_->status().status, SpeechModelState::Ready);
}

TEST_F(SpeechModelTest, PanicInsideTheDownloadEndsFailedAndClearsTheFlag) {
  serve_speech_model();
  auto env = state_->try_state<AppEnvironment>();
  std::atomic<int> sent{0};
  env->emit = [&, recorded = env->emit](std::string_view name, std::string json) {
    if (sent++ == 0) panic("emitter broke");
    recorded(name, std::move(json));
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(thread_ended());
  EXPECT_EQ(model_->status().status, SpeechModelState::Failed);
  const std::vector<SpeechModelStatus> seen = progress_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, SpeechModelState::Failed);
  // The files were never fetched; the next start can try again.
  EXPECT_TRUE(requests().empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval
