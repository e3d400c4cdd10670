/*
 * Tests the settings parsers, the hotword text, the binding to the sherpa library and the
 * recognizer that LocalEngine caches for the whole process. A global test environment starts the
 * idle thread with a sleeper that never returns, so a cached recognizer ages only when a test
 * moves its own ManualClock. The LocalEngineTest fixture empties the cache around each of its
 * tests, because the cache would otherwise carry a recognizer from one test to the next. Tests
 * that need a model install a small one in a temporary folder, load it and decode the spoken word
 * "hello" to show that the handle works.
 */
#include "transcription/local/engine.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "inference/embedder.hpp"
#include "inference/engine.hpp"
#include "local/support.hpp"
#include "transcription/local/session.hpp"

namespace bv::transcription::local {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempDir;

// The process's unloader thread is started here with a sleeper that never
// wakes, so only the tests' own ticks on a manual clock unload anything.
class NeverWakes final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override {
    std::unique_lock lock(mutex_);
    // The predicate is constantly false, so a spurious wakeup goes straight back to waiting and
    // the call never returns.
    cv_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class IdleThreadHeld : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, so the thread already has this sleeper when a test
  // later calls start_local_engine_idle_thread() without arguments.
  void SetUp() override {
    // Never destroyed: the thread waits on it until the process ends.
    static NeverWakes* sleeper = new NeverWakes;
    start_local_engine_idle_thread(system_clock(), *sleeper);
  }
};
// GoogleTest owns the environment and deletes it. The variable exists only so that the
// registration runs as a static initialiser.
[[maybe_unused]] const auto* const kIdleThreadHeld = ::testing::AddGlobalTestEnvironment(new IdleThreadHeld);

// Counts the threads of this process by reading the comm file of each task, which works on Linux
// only. It gives -1 when the directory cannot be opened, a value no expected count can equal. The
// kernel keeps at most 15 characters of a thread name, so a longer name would never match;
// "local-asr-idle" has 14.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // getline drops the newline at the end of comm, so the names compare exactly. A thread that
    // ends before the open leaves the line empty and is not counted.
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
  // Surrounding whitespace is trimmed and both ends of the range, 0.3 and 2.4, are accepted. A
  // value outside it is not clamped: 2.5 gives the default 1.2, not 2.4.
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
  // Unlike the endpoint setting, spaces are not trimmed here, so " 2" gives 1. Values above 4 are
  // not clamped either: 5 gives 1, and a number too large for 32 bits falls back instead of
  // wrapping.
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
  // One line per term, with punctuation turned into word breaks. "!!!" has nothing left and adds
  // no empty line. Only ASCII letters are raised, so the ü stays as it is, and the weight 0.5
  // leaves no trace in the text.
  EXPECT_EQ(local_hotwords_text(terms), "KUBERNETES\nNODE JS TIPS\nDON'T PANIC\nZüRICH");
  EXPECT_EQ(local_hotwords_text({}), "");
  EXPECT_EQ(local_hotwords_text({{"...", 1.0f}, {"  ", 1.0f}}), "");
  // The typographic apostrophe and the underscore separate words; digits stay.
  EXPECT_EQ(normalize_hotword("it\u2019s_v2"), "IT S V2");
  // The literal is split because a, b and c are hex digits and would be read as part of the \xff
  // escape. The invalid byte acts as a separator and disappears.
  EXPECT_EQ(normalize_hotword("\xff" "abc"), "ABC");
}


// Depends on the order of kSpeechModelFiles: encoder, decoder, joiner, tokens. The bpe_vocab field
// stays unset, so a test that wants it has to set it.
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
  // Compared exactly, so moving to another library version means changing this string as well.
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
  // Values such as 3 and 0.7 stand out in the printed text, so a field read from the wrong offset
  // shows up. The debug flag is what makes the library print.
  s.num_threads = 3;
  s.endpoint_seconds = 0.7f;
  s.debug = 1;
  ::testing::internal::CaptureStderr();
  auto r = create_recognizer(s);
  // The capture is ended before r is checked; otherwise a failed assertion would return with
  // stderr still captured.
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
  // The two min_trailing_silence entries are the 2.4 s rule for silence without text and the
  // endpoint_seconds set above. The search ignores order, so it shows that both values arrived,
  // not which rule got which.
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

  // The third argument is the silence, in seconds, that follows the samples: 2.0 s is enough to
  // pass the 1.2 s rule.
  const testing::Decoded plain = testing::decode(*r, speech, 2.0);
  EXPECT_NE(plain.text.find("HELLO"), std::string::npos) << plain.text;
  EXPECT_EQ(plain.text.find("YELLOW"), std::string::npos) << plain.text;
  EXPECT_TRUE(plain.endpoint) << "1.2 s of silence after a word ends the utterance";

  // The samples are the same as before, so the hotword line alone turns HELLO into YELLOW.
  const testing::Decoded boosted =
      testing::decode(*r, speech, 2.0, local_hotwords_text({{"yellow", 1.0f}}));
  EXPECT_NE(boosted.text.find("YELLOW"), std::string::npos) << boosted.text;

  const testing::Decoded quiet = testing::decode(*r, std::vector<float>(16000, 0.0f), 0.5);
  EXPECT_EQ(quiet.text, "");
  EXPECT_FALSE(quiet.endpoint) << "1.5 s of silence alone is short of the 2.4 s rule";
}

class LocalEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalEngine::clear_cache(); }
  void TearDown() override { LocalEngine::clear_cache(); }
  ManualClock clock_;
  ModelCatalogue catalogue_ = testing::offline_catalogue();
};

TEST_F(LocalEngineTest, SameFolderSameRecognizerAnotherFolderReplacesItWhileTheOldOneKeepsDecoding) {
  TempDir a, b;
  testing::install_test_model(a.path());
  testing::install_test_model(b.path());
  auto first = LocalEngine::load(a.path(), catalogue_, clock_);
  ASSERT_TRUE(first) << first.error().message();
  clock_.advance(std::chrono::seconds(10));
  auto same = LocalEngine::load(a.path(), catalogue_, clock_);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), first->get());
  EXPECT_EQ(first->use_count(), 3) << "the cache and both holders";

  // Loading a second folder replaces the single cache entry. The old recognizer is still owned by
  // first and same, so it must go on decoding beside the new one.
  auto other = LocalEngine::load(b.path(), catalogue_, clock_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), same->get());
  EXPECT_EQ(LocalEngine::cached_folder(), b.path());
  const std::vector<float> speech = testing::spoken("hello");
  EXPECT_NE(testing::decode(*same, speech, 0.5).text.find("HELLO"), std::string::npos);
  EXPECT_NE(testing::decode(*other, speech, 0.5).text.find("HELLO"), std::string::npos);
}

TEST_F(LocalEngineTest, IdleUnloaderNeverDropsAHeldRecognizerAndDropsItOnceReleasedAndOld) {
  TempDir folder;
  testing::install_test_model(folder.path());
  auto held = LocalEngine::load(folder.path(), catalogue_, clock_);
  ASSERT_TRUE(held);
  // The unloader sleeps on the same manual clock that it reads, so each tick moves the time on by
  // itself. Twenty ticks in ten minutes are 30 s each and reach twice the 300 s limit.
  int ticks = 0;
  // Ten minutes of ticks with a session holding the recognizer.
  local_engine_idle_unloader(clock_, clock_, [&] { return ++ticks <= 20; });
  EXPECT_EQ(LocalEngine::cached_folder(), folder.path());
  // The reset goes to the shared pointer inside the result, which leaves the cache as the only
  // owner.
  held->reset();
  // Released and 600 s old: gone at the next tick.
  ticks = 0;
  local_engine_idle_unloader(clock_, clock_, [&] { return ++ticks <= 1; });
  EXPECT_EQ(LocalEngine::cached_folder(), std::nullopt);

  // Released right after a fresh load: kept until 300 s have passed.
  auto fresh = LocalEngine::load(folder.path(), catalogue_, clock_);
  ASSERT_TRUE(fresh);
  fresh->reset();
  // Nine steps of 30 s end at 270 s, then 29 s and 1 s more reach 299 and 300, so the limit itself
  // counts as old enough. A refused unload must not renew the age, or the last check would fail.
  for (int second : {30, 60, 90, 120, 150, 180, 210, 240, 270}) {
    clock_.advance(std::chrono::seconds(30));
    EXPECT_FALSE(LocalEngine::unload_if_idle(clock_)) << second;
  }
  clock_.advance(std::chrono::seconds(29));
  EXPECT_FALSE(LocalEngine::unload_if_idle(clock_)) << "299 s";
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(LocalEngine::unload_if_idle(clock_)) << "300 s";
}

TEST_F(LocalEngineTest, TheIdleThreadStartsOnce) {
  start_local_engine_idle_thread();
  start_local_engine_idle_thread();
  // IdleThreadHeld has already started the thread, so the two calls above must both find it
  // running and add none.
  EXPECT_EQ(threads_named("local-asr-idle"), 1);
}

TEST_F(LocalEngineTest, LoadIfInstalledWithoutAModelMakesNoRequest) {
  TempDir folder;
  int requests = 0;
  SpeechModelSource s = testing::test_model().source();
  // Only the download function is replaced. It counts its calls and fails for good, so an
  // attempted fetch would show in the counter.
  s.fetch = [&requests](const egress::FetchRequest&, const egress::FetchProgress&,
                        const egress::FetchCancel&) -> egress::FetchResult {
    ++requests;
    return std::unexpected(egress::FetchError{egress::FetchErrorKind::Permanent, "no"});
  };
  const ModelCatalogue catalogue(std::move(s));
  // A model that is not installed counts as success here: nothing is loaded and nothing is
  // fetched.
  EXPECT_TRUE(LocalTranscriptionProvider::load_if_installed(folder.path(), catalogue, clock_));
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(LocalEngine::cached_folder(), std::nullopt);

  testing::install_test_model(folder.path());
  EXPECT_TRUE(LocalTranscriptionProvider::load_if_installed(folder.path(), catalogue, clock_));
  EXPECT_EQ(LocalEngine::cached_folder(), folder.path());
  EXPECT_EQ(requests, 0);
}

// Files the library would choke on never reach it: a corrupt encoder, and
// one without the metadata it reads (which would end the process).
TEST_F(LocalEngineTest, BadModelFilesGiveErrorsAndTheProcessLives) {
  TempDir folder, no_meta;
  testing::install_test_model(folder.path());
  // Puts a good recognizer in the cache first, so the failed load below can be seen to leave it
  // there.
  ASSERT_TRUE(LocalEngine::load(folder.path(), catalogue_, clock_));
  const fs::path encoder = folder / kSpeechModelDirName / kSpeechModelFiles[0].name;

  TempDir elsewhere;
  testing::install_test_model(elsewhere.path());
  testing::write_bytes(elsewhere / kSpeechModelDirName / kSpeechModelFiles[0].name, "\x08\x07garbage");
  auto corrupt = LocalEngine::load(elsewhere.path(), catalogue_, clock_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), TranscriptionError::Kind::ModelLoad);
  // The load removes the corrupt encoder, so a later attempt does not meet the same bytes again.
  EXPECT_FALSE(fs::exists(elsewhere / kSpeechModelDirName / kSpeechModelFiles[0].name));
  EXPECT_EQ(LocalEngine::cached_folder(), folder.path()) << "a failed load leaves the cache alone";

  ASSERT_TRUE(testing::make_test_model(no_meta / "made", false));
  testing::install_test_model(no_meta.path());
  // Only the encoder is swapped for the one made without metadata. The other files stay as
  // installed, so the error can only come from it.
  fs::copy_file(no_meta / "made" / kSpeechModelFiles[0].name,
                no_meta / kSpeechModelDirName / kSpeechModelFiles[0].name, fs::copy_options::overwrite_existing);
  auto bare = LocalEngine::load(no_meta.path(), catalogue_, clock_);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), TranscriptionError::Kind::ModelLoad);

  // Straight to the library, a corrupt file throws out of its C interface.
  RecognizerSettings s = settings_for(folder / kSpeechModelDirName);
  s.encoder = (folder / "corrupt.onnx").string();
  testing::write_bytes(folder / "corrupt.onnx", "\x08\x07garbage");
  // This call skips the checks LocalEngine makes first, so the library itself meets the bad bytes.
  // The exception has to come back as an error value with this exact text.
  auto direct = create_recognizer(s);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "could not load local transcription model: OnlineRecognizer::create returned None");
}

TEST_F(LocalEngineTest, AModelPathThatIsNotUtf8IsRefused) {
  TempDir parent;
  const fs::path folder = parent / "models-\xff";
  testing::install_test_model(folder);
  auto loaded = LocalEngine::load(folder, catalogue_, clock_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), TranscriptionError::Kind::ModelLoad);
  // The message has to be valid UTF-8 itself, so the stray byte appears as U+FFFD (EF BF BD). The
  // path it names is that of the encoder, the first entry of kSpeechModelFiles.
  EXPECT_EQ(loaded.error().detail(),
            (parent.path() / ("models-\xEF\xBF\xBD" + std::string("/") + std::string(kSpeechModelDirName)) /
             kSpeechModelFiles[0].name)
                    .string() +
                " is not valid UTF-8");
  EXPECT_EQ(LocalEngine::cached_folder(), std::nullopt);
}

TEST_F(LocalEngineTest, ARecognizerAndTheProgramsOwnEmbedderRunInOneProcess) {
  TempDir folder, made;
  testing::install_test_model(folder.path());
  auto recognizer = LocalEngine::load(folder.path(), catalogue_, clock_);
  ASSERT_TRUE(recognizer);

  ASSERT_EQ(testing::run_program({BV_PYTHON, BV_INFERENCE_TEST_DIR "/make_models.py", made.path().string(), "32"}),
            0);
  // The embedder's engine is set up while the recognizer is already loaded, so both are live in
  // the process together.
  inference::testing::ensure_engine();
  auto embedder = inference::Embedder::load(made / "bert384.onnx", BV_INFERENCE_TEST_DIR "/fixtures/vocab.txt");
  ASSERT_TRUE(embedder) << embedder.error().text();
  auto vector = embedder->embed("hello world");
  ASSERT_TRUE(vector) << vector.error().text();
  EXPECT_EQ(vector->size(), 384u);
  // Decoding again after the embedding shows that the recognizer still works once both have run.
  EXPECT_NE(testing::decode(*recognizer, testing::spoken("hello"), 0.5).text.find("HELLO"), std::string::npos);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::local
