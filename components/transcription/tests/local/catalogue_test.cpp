/*
 * Checks how the speech model's four files get from their origins into a folder, and how they are
 * kept there. Most tests use a fake fetch that answers from a map of addresses, so they see each
 * request and need no network; the last one downloads through the real gate from a local server.
 * ensure looks for the files, fetches the absent ones, compares their digests and reports progress
 * over the whole model. verify is the separate step that checks the content of files already in
 * place. Each test works in temporary folders of its own.
 */
#include "transcription/local/catalogue.hpp"

#include <map>

#include <gtest/gtest.h>

#include "test_server.hpp"
#include "local/support.hpp"
#include "transcription/local/worker.hpp"

namespace bv::transcription::local {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempDir;

std::string body_of(std::size_t i) { return "body of file " + std::to_string(i); }

// The built-in table's names and sizes with the digests of small bodies.
struct FakeSource {
  std::vector<std::string> digests;
  std::map<std::string, std::string> served;  // url -> body
  std::vector<std::string> requests;
  std::function<void(std::size_t file)> on_request;  // called with the file's index
  // The byte counts reported during one fetch. They are running totals for that file, not
  // increments.
  std::vector<std::uint64_t> received_steps{5, 10};

  FakeSource() {
    for (std::size_t i = 0; i < 4; ++i) digests.push_back(sha256_hex(body_of(i)));
  }
  // A mirror's address holds the file's digest between "/a/" and the name, while the upstream's is
  // just its base and the name.
  std::string mirror_url(std::size_t i) const {
    return "https://mirror-one.test/a/" + digests[i] + "/" + std::string(kSpeechModelFiles[i].name);
  }
  void serve_all() {
    for (std::size_t i = 0; i < 4; ++i) served[mirror_url(i)] = body_of(i);
  }
  // The fetch function captures this, so the FakeSource must outlive the catalogue made from it.
  ModelCatalogue catalogue() {
    SpeechModelSource s;
    s.files.clear();
    for (std::size_t i = 0; i < 4; ++i) {
      s.files.push_back({kSpeechModelFiles[i].name, digests[i], kSpeechModelFiles[i].size});
    }
    s.mirrors = {"https://mirror-one.test", "https://mirror-two.test"};
    s.upstream_base = "https://hub.test/model";
    // Static because the source keeps only a pointer to it; a local clock would be gone before the
    // catalogue uses it.
    static ManualClock no_pauses;
    s.sleeper = &no_pauses;
    s.fetch = [this](const egress::FetchRequest& request, const egress::FetchProgress& progress,
                     const egress::FetchCancel& cancel) -> egress::FetchResult {
      requests.push_back(request.url);
      EXPECT_EQ(request.max_bytes, kSpeechModelBodyLimit);
      EXPECT_EQ(request.destination, "model-host");
      EXPECT_EQ(request.purpose, "On-device AI: speech to text");
      EXPECT_EQ(request.category, egress::EgressCategory::Model);
      EXPECT_TRUE(request.headers.empty());
      // Runs before the cancel check, so a test can cancel from inside the request for a chosen
      // file and have that same request end as cancelled.
      for (std::size_t i = 0; i < 4; ++i) {
        if (request.url.ends_with(kSpeechModelFiles[i].name) && on_request) on_request(i);
      }
      if (cancel()) return std::unexpected(egress::FetchError{egress::FetchErrorKind::Cancelled, {}});
      auto it = served.find(request.url);
      if (it == served.end()) {
        // An address that is not served fails for good, like a real 404, so an empty map makes
        // every download fail.
        return std::unexpected(egress::FetchError{egress::FetchErrorKind::Permanent, "http status: 404"});
      }
      for (std::uint64_t step : received_steps) progress(step, std::nullopt);
      return egress::FetchBody(it->second.begin(), it->second.end());
    };
    return ModelCatalogue(std::move(s));
  }
};

struct Recorder {
  std::vector<std::uint64_t> done;
  // The function points back to this Recorder, which must live as long as it is called. The total
  // must be the whole model's size on each call, however few files are fetched.
  ProgressFn fn() {
    return [this](std::uint64_t d, std::uint64_t total) {
      EXPECT_EQ(total, kSpeechModelTotalBytes);
      done.push_back(d);
    };
  }
};

TEST(ModelCatalogue, AllPresentGivesThePathsWithoutProgressOrFetch) {
  TempDir folder;
  FakeSource fake;
  const fs::path dir = folder / kSpeechModelDirName;
  // Present files are trusted as they are: content is not checked here.
  for (const SpeechModelFile& f : kSpeechModelFiles) testing::write_bytes(dir / f.name, "anything");
  ModelCatalogue catalogue = fake.catalogue();
  EXPECT_TRUE(catalogue.is_installed(folder.path()));
  Recorder progress;
  auto files = catalogue.ensure(folder.path(), progress.fn(), [] { return false; });
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (ModelFiles{dir / kSpeechModelFiles[0].name, dir / kSpeechModelFiles[1].name,
                                dir / kSpeechModelFiles[2].name, dir / kSpeechModelFiles[3].name}));
  EXPECT_TRUE(progress.done.empty());
  EXPECT_TRUE(fake.requests.empty());
}

TEST(ModelCatalogue, JoinerMissingFetchesOnlyItWithProgressOverTheWholeModel) {
  TempDir folder;
  FakeSource fake;
  fake.serve_all();
  const fs::path dir = folder / kSpeechModelDirName;
  // The file at index 2, the joiner, is left out on purpose: files on both sides of it show that
  // progress follows the table's order.
  for (std::size_t i : {0u, 1u, 3u}) testing::write_bytes(dir / kSpeechModelFiles[i].name, body_of(i));
  ModelCatalogue catalogue = fake.catalogue();
  EXPECT_FALSE(catalogue.is_installed(folder.path()));
  Recorder progress;
  auto files = catalogue.ensure(folder.path(), progress.fn(), [] { return false; });
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(fake.requests, std::vector<std::string>{fake.mirror_url(2)});
  // Present files count with their table size as they are passed: the encoder gives 187,823,992
  // and the decoder brings it to 189,916,558. The joiner's steps 5 and 10 are added to that. Once
  // installed it counts in full, 259,335 bytes, which gives 190,175,893, and the tokens' 5,048
  // complete the total of 190,180,941.
  EXPECT_EQ(progress.done, (std::vector<std::uint64_t>{187'823'992, 189'916'558, 189'916'563, 189'916'568,
                                                       190'175'893, 190'180'941}));
  EXPECT_EQ(testing::read_bytes(files->joiner), body_of(2));
  EXPECT_FALSE(fs::exists(dir / "joiner-epoch-99-avg-1.int8.partial"));
}

TEST(ModelCatalogue, WrongBytesOnEveryOriginWriteNothing) {
  TempDir folder;
  FakeSource fake;
  // The first mirror and the upstream serve wrong bytes, and the second mirror has nothing, so all
  // three origins fail for the first file in two different ways.
  for (const std::string& url : {fake.mirror_url(0), std::string("https://hub.test/model/") +
                                                         std::string(kSpeechModelFiles[0].name)}) {
    fake.served[url] = "not the encoder";
  }
  auto files = fake.catalogue().ensure(folder.path(), {}, [] { return false; });
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), TranscriptionError::Kind::ModelFetch);
  const std::string name(kSpeechModelFiles[0].name);
  const std::string mismatch = ": checksum mismatch -- the file does not match its pinned hash";
  // Both digest mismatches come first, each with its address. The second mirror's 404 comes last
  // and without one, although that mirror is asked for too.
  EXPECT_EQ(files.error().detail(),
            "every origin failed for " + name + ": " + fake.mirror_url(0) + mismatch + "; https://hub.test/model/" +
                name + mismatch + "; http status: 404");
  EXPECT_FALSE(fs::exists(folder / kSpeechModelDirName / name));
  // The directory itself stays, but it must be empty: no partial file may be left behind.
  EXPECT_TRUE(fs::is_empty(folder / kSpeechModelDirName));
}

TEST(ModelCatalogue, LeftoversOfTheEarlierReleaseGoAfterSuccess) {
  TempDir folder;
  FakeSource fake;
  fake.serve_all();
  // The first leftover is a directory with content and the second a single file, so removal has to
  // handle both kinds.
  testing::write_bytes(folder / kSpeechModelLeftovers[0] / "encoder.onnx", "old");
  testing::write_bytes(folder / kSpeechModelLeftovers[1], "old archive");
  auto files = fake.catalogue().ensure(folder.path(), {}, [] { return false; });
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_FALSE(fs::exists(folder / kSpeechModelLeftovers[0]));
  EXPECT_FALSE(fs::exists(folder / kSpeechModelLeftovers[1]));

  // A plain file under the directory's name goes as well; its absence later is no error.
  TempDir other;
  testing::write_bytes(other / kSpeechModelLeftovers[0], "plain");
  FakeSource again;
  again.serve_all();
  ASSERT_TRUE(again.catalogue().ensure(other.path(), {}, [] { return false; }));
  EXPECT_FALSE(fs::exists(other / kSpeechModelLeftovers[0]));
}

TEST(ModelCatalogue, CancelDuringTheSecondFileRemovesTheModelDirectoryButNotALinksTarget) {
  TempDir folder;
  TempDir outside;
  FakeSource fake;
  fake.serve_all();
  const fs::path dir = folder / kSpeechModelDirName;
  testing::write_bytes(outside / "keep.txt", "not ours");
  fs::create_directories(dir);
  // Links to a folder and to a file outside. Clearing the model directory must remove the links
  // themselves and not follow them.
  fs::create_symlink(outside.path(), dir / "linked-folder");
  fs::create_symlink(outside / "keep.txt", dir / "linked-file");
  SpeechModelWorkerState state;
  state.busy = true;
  // The first file is already installed when the second one's request sets the flag. The fake then
  // sees cancel() return true and ends the fetch, so the cleanup has a finished file to remove as
  // well.
  fake.on_request = [&state](std::size_t file) {
    if (file == 1) state.cancel = true;
  };
  const ModelCatalogue catalogue = fake.catalogue();
  std::vector<SpeechModelStatus> sent;
  const bool was_busy = speech_model_worker_step(
      state,
      [&](const ProgressFn& p, const CancelFn& c) -> TranscriptionResult<void> {
        auto files = catalogue.ensure(folder.path(), p, c);
        if (!files) return std::unexpected(files.error());
        return {};
      },
      [&](const SpeechModelStatus& s) { sent.push_back(s); });
  EXPECT_TRUE(was_busy);
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(testing::read_bytes(outside / "keep.txt"), "not ours");
  ASSERT_FALSE(sent.empty());
  // The last status must say Missing with nothing done, so that a listener does not stay on a
  // half-way figure.
  EXPECT_EQ(sent.back(), (SpeechModelStatus{SpeechModelState::Missing, kSpeechModelTotalBytes, 0}));
}

TEST(ModelCatalogue, AModelFolderThatIsAFileFails) {
  TempDir folder;
  FakeSource fake;
  fake.serve_all();
  // A plain file where the folder should be makes creating the model directory fail, which must
  // happen before any request goes out.
  testing::write_bytes(folder / "models", "a file");
  auto files = fake.catalogue().ensure(folder / "models", {}, [] { return false; });
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), TranscriptionError::Kind::ModelFetch);
  // Only the start is compared, as the rest of the detail is not fixed by this test.
  EXPECT_TRUE(files.error().detail().starts_with("could not create cache dir: ")) << files.error().detail();
  EXPECT_TRUE(fake.requests.empty());
}

TEST(ModelCatalogue, BpeVocabularyIsWrittenOnceAndAnExistingOneKept) {
  TempDir folder;
  const fs::path tokens = folder / "tokens.txt";
  // The vocabulary goes next to the tokens file, whose path only names the folder: no tokens file
  // exists here.
  auto written = ModelCatalogue::ensure_bpe_vocab(tokens, testing::test_model().vocab);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, folder / "bpe.vocab");
  EXPECT_EQ(testing::read_bytes(*written), testing::test_model().vocab);
  EXPECT_FALSE(fs::exists(folder / "bpe.partial"));

  testing::write_bytes(folder / "bpe.vocab", "other content");
  // An existing file is returned without a look at its content, so a vocabulary that differs from
  // the given one stays.
  EXPECT_EQ(ModelCatalogue::ensure_bpe_vocab(tokens, testing::test_model().vocab), folder / "bpe.vocab");
  EXPECT_EQ(testing::read_bytes(folder / "bpe.vocab"), "other content");

  // No folder to write into, and no built-in vocabulary yet: nothing.
  EXPECT_EQ(ModelCatalogue::ensure_bpe_vocab("tokens.txt", "x\t0\n"), std::nullopt);
  TempDir empty;
  if (builtin_bpe_vocab().empty()) {
    EXPECT_EQ(ModelCatalogue::ensure_bpe_vocab(empty / "tokens.txt"), std::nullopt);
    EXPECT_FALSE(fs::exists(empty / "bpe.vocab"));
  }
}

TEST(ModelCatalogue, VerifyHashesChangedFilesAndRemovesOneThatFailsItsPin) {
  TempDir folder;
  testing::install_test_model(folder.path());
  const ModelCatalogue catalogue = testing::offline_catalogue();
  // The first run leaves a manifest beside the files. The second one passes with it in place, and
  // the changed decoder below must still be noticed despite it.
  ASSERT_TRUE(catalogue.verify(folder.path()));
  EXPECT_TRUE(fs::exists(folder / kSpeechModelDirName / kManifestName));
  ASSERT_TRUE(catalogue.verify(folder.path()));

  const fs::path decoder = folder / kSpeechModelDirName / kSpeechModelFiles[1].name;
  testing::write_bytes(decoder, "tampered");
  auto verified = catalogue.verify(folder.path());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), TranscriptionError::Kind::ModelLoad);
  EXPECT_EQ(verified.error().detail(), std::string(kSpeechModelFiles[1].name) +
                                           " does not match its pinned SHA-256; it was removed and will be "
                                           "downloaded again");
  // Removing the file makes is_installed false, and that is what lets a later ensure download it
  // again: ensure looks only at presence and would keep a wrong file.
  EXPECT_FALSE(fs::exists(decoder));
  EXPECT_FALSE(catalogue.is_installed(folder.path()));
}

// The real gate, a local HTTPS mirror and the egress ledger.
TEST(ModelCatalogueDownload, ThroughTheGateFromALocalMirror) {
  auto& server = egress::testing::test_server();
  const testing::TestModel& model = testing::test_model();
  const std::string base = server.url("models.test", "/files/local-asr");
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& b = model.bodies[i];
    // The path repeats the mirror layout below "/files", so `base` can serve as an ordinary
    // mirror.
    server.put_file("local-asr/a/" + model.digests[i] + "/" + std::string(kSpeechModelFiles[i].name),
                    std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }
  // The first mirror serves 300 MB for the encoder, the second wrong bytes
  // for everything; the upstream has nothing.
  {
    const std::string big = server.files_dir() + "/big/a/" + model.digests[0] + "/" +
                            std::string(kSpeechModelFiles[0].name);
    testing::write_bytes(big, "");
    // Sets the length without 300 MB having to be held in memory or written out by the test.
    fs::resize_file(big, 300'000'000);
  }
  egress::testing::LedgerProbe probe;
  SpeechModelSource s = model.source();
  // The order is the point: the good mirror is last, so ensure must get past an oversized encoder
  // and wrong bytes to reach it.
  s.mirrors = {server.url("models.test", "/files/big"), server.url("models.test", "/text/wrong"), base};
  s.upstream_base = server.url("models.test", "/status/404");
  static ManualClock no_pauses;
  s.sleeper = &no_pauses;
  // The fetch function holds this by reference, so it must stay alive until ensure has returned.
  // The probe's ledger is named in it and has to exist first.
  const egress::GateOptions options = server.options(probe.ledger);
  s.fetch = [&options](const egress::FetchRequest& r, const egress::FetchProgress& p, const egress::FetchCancel& c) {
    return egress::egress_fetch(r, p, c, options);
  };
  TempDir folder;
  auto files = ModelCatalogue(std::move(s)).ensure(folder.path(), {}, [] { return false; });
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(testing::read_bytes(files->encoder), model.bodies[0]);
  EXPECT_EQ(testing::read_bytes(files->tokens), model.bodies[3]);
  const auto events = probe.events();
  ASSERT_FALSE(events.empty());
  std::uint64_t bytes = 0;
  for (const egress::EgressEvent& e : events) {
    EXPECT_EQ(e.destination, "model-host");
    EXPECT_EQ(e.purpose, "On-device AI: speech to text");
    EXPECT_EQ(e.category, egress::EgressCategory::Model);
    bytes += e.byte_count;
  }
  // A lower bound, since the requests to the other mirrors go through the same ledger and may add
  // to the sum.
  EXPECT_GE(bytes, model.bodies[0].size() + model.bodies[3].size());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::local
