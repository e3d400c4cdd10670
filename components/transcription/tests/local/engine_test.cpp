#include "transcription/local/engine.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "local/support.hpp"

namespace bv::transcription::local {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The process's unloader thread is started here with a sleeper that never
// wakes, so only the tests' own ticks on a manual clock unload anything.
class NeverWakes final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class IdleThreadHeld : public ::testing::Environment {
 public:
  void SetUp() override {
    // Never destroyed: the thread waits on it until the process ends.
    static NeverWakes* sleeper = new NeverWakes;
    start_local_engine_idle_thread(system_clock(), *sleeper);
  }
};
[[maybe_unused]] const auto* const kIdleThreadHeld = ::testing::AddGlobalTestEnvironment(new IdleThreadHeld);

[[maybe_unused]] int threads_named(const std::string& name) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  ::closedir(d);
  return count;
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalEngineSettings, EndpointSecondsTable) {
  struct Case {
    const char* value;
    float want;
  };
  const Case cases[] = {
      {"0.3", 0.3f}, {"2.4", 2.4f}, {" 0.8 ", 0.8f}, {"\t1.5\n", 1.5f}, {"2.5", 1.2f}, {"0.29", 1.2f},
      {"-1", 1.2f},  {"abc", 1.2f}, {"NaN", 1.2f},   {"inf", 1.2f},     {"", 1.2f},    {nullptr, 1.2f},
      {"1.0x", 1.2f}, {"\xff", 1.2f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asr_endpoint_seconds(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(LocalEngineSettings, DecodeThreadsTable) {
  struct Case {
    const char* value;
    std::int32_t want;
  };
  const Case cases[] = {
      {"4", 4}, {"+2", 2}, {"1", 1}, {"0", 1}, {"5", 1}, {"-1", 1}, {" 2", 1}, {"2 ", 1}, {"2.0", 1},
      {"+", 1}, {"", 1},   {nullptr, 1}, {"99999999999", 1}, {"\xfe", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_threads(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(LocalHotwords, FiveTermTableAndEmptyList) {
  const std::vector<KeyTerm> terms{{"Kubernetes", 1.0f}, {"node.js tips", 1.0f}, {"don't-panic", 1.0f},
                                   {"!!!", 1.0f},        {"Zürich", 0.5f}};
  EXPECT_EQ(local_hotwords_text(terms), "KUBERNETES\nNODE JS TIPS\nDON'T PANIC\nZüRICH");
  EXPECT_EQ(local_hotwords_text({}), "");
  EXPECT_EQ(local_hotwords_text({{"...", 1.0f}, {"  ", 1.0f}}), "");
  // The typographic apostrophe and the underscore separate words; digits stay.
  EXPECT_EQ(normalize_hotword("it\u2019s_v2"), "IT S V2");
  EXPECT_EQ(normalize_hotword("\xff" "abc"), "ABC");
}


RecognizerSettings settings_for(const fs::path& dir) {
  RecognizerSettings s;
  s.encoder = (dir / kSpeechModelFiles[0].name).string();
  s.decoder = (dir / kSpeechModelFiles[1].name).string();
  s.joiner = (dir / kSpeechModelFiles[2].name).string();
  s.tokens = (dir / kSpeechModelFiles[3].name).string();
  return s;
}

TEST(SherpaLibrary, LoadsItsPinnedRuntimeFirstAndReportsItsVersion) {
  auto api = sherpa::api();
  ASSERT_TRUE(api) << api.error();
  EXPECT_STREQ((*api)->GetVersionStr(), "1.13.8");
}

// The library prints the configuration it read: every value we set must
// come back, which holds only when our layout is the library's.
TEST(SherpaLibrary, ConfigurationLayoutMatchesTheLibrary) {
  TempDir folder;
  testing::install_test_model(folder.path());
  const fs::path dir = folder / kSpeechModelDirName;
  RecognizerSettings s = settings_for(dir);
  s.bpe_vocab = (dir / "bpe.vocab").string();
  s.num_threads = 3;
  s.endpoint_seconds = 0.7f;
  s.debug = 1;
  ::testing::internal::CaptureStderr();
  auto r = create_recognizer(s);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  const std::string want[] = {
      "sampling_rate=16000",
      "feature_dim=80",
      "encoder=\"" + s.encoder + "\"",
      "decoder=\"" + s.decoder + "\"",
      "joiner=\"" + s.joiner + "\"",
      "tokens=\"" + s.tokens + "\"",
      "num_threads=3",
      "debug=True",
      "provider=\"cpu\"",
      "modeling_unit=\"bpe\"",
      "bpe_vocab=\"" + *s.bpe_vocab + "\"",
      "decoding_method=\"modified_beam_search\"",
      "max_active_paths=4",
      "enable_endpoint=True",
      "min_trailing_silence=2.4",
      "min_trailing_silence=0.7",
      "min_utterance_length=20",
      "hotwords_score=2.5",
  };
  for (const std::string& w : want) EXPECT_NE(printed.find(w), std::string::npos) << w << "\n" << printed;
}

TEST(SherpaLibrary, LoudSpeechDecodesToAWordSilenceToNothingAndAHotwordDecides) {
  TempDir folder;
  testing::install_test_model(folder.path());
  RecognizerSettings s = settings_for(folder / kSpeechModelDirName);
  s.bpe_vocab = (folder / kSpeechModelDirName / "bpe.vocab").string();
  auto r = create_recognizer(s);
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<float> speech = testing::spoken("hello");
  ASSERT_FALSE(speech.empty());

  const testing::Decoded plain = testing::decode(*r, speech, 2.0);
  EXPECT_NE(plain.text.find("HELLO"), std::string::npos) << plain.text;
  EXPECT_EQ(plain.text.find("YELLOW"), std::string::npos) << plain.text;
  EXPECT_TRUE(plain.endpoint) << "1.2 s of silence after a word ends the utterance";

  const testing::Decoded boosted =
      testing::decode(*r, speech, 2.0, local_hotwords_text({{"yellow", 1.0f}}));
  EXPECT_NE(boosted.text.find("YELLOW"), std::string::npos) << boosted.text;

  const testing::Decoded quiet = testing::decode(*r, std::vector<float>(16000, 0.0f), 0.5);
  EXPECT_EQ(quiet.text, "");
  EXPECT_FALSE(quiet.endpoint) << "1.5 s of silence alone is short of the 2.4 s rule";
}

}  // namespace
}  // namespace bv::transcription::local
