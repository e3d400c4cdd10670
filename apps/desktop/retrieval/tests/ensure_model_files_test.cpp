// Making one model's files present against the local HTTPS server.
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace bv::retrieval {
namespace {
namespace BV_UNITY_ID {

using namespace testing;

// The keys of a progress payload, in order.
std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(json);
  for (const auto& item : doc.items()) keys.push_back(item.key());
  return keys;
}

bool no_temporary_files(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".tmp" || e.path().extension() == ".partial") return false;
  return true;
}

class EnsureModelFiles : public ModelsTest {
 protected:
  // ensure_model_files with diagnostics on; `err` receives what it wrote to standard error.
  Result<ModelPaths> ensure_with_diagnostics(ModelId id, std::string& err) {
    ::setenv("BRISVANDER_DIAGNOSTICS", "1", 1);
    ::testing::internal::CaptureStderr();
    auto got = ensure_model_files(*app_, spec(id));
    err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("BRISVANDER_DIAGNOSTICS");
    return got;
  }
};

TEST_F(EnsureModelFiles, MissingModelDownloadsBothFilesAndReportsProgressToReady) {
  serve_model(ModelId::Embedder);
  auto got = ensure_model_files(*app_, spec(ModelId::Embedder));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->model, model_dir(ModelId::Embedder) / "model_int8.onnx");
  EXPECT_EQ(got->second, model_dir(ModelId::Embedder) / "vocab.txt");
  EXPECT_EQ(read_bytes(got->model), content(ModelId::Embedder, 0));
  EXPECT_EQ(read_bytes(got->second), content(ModelId::Embedder, 1));

  // Private folder and files, nothing left beside them.
  struct stat st {};
  ASSERT_EQ(::stat(model_dir(ModelId::Embedder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "data" / "models").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(got->model.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(no_temporary_files(model_dir(ModelId::Embedder)));

  auto ev = events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().name, "models:needed");
  EXPECT_EQ(ev.front().json, R"({"id":"embedder"})");
  const std::vector<std::string> keys = {"id", "status", "sizeBytes", "doneBytes", "totalBytes"};
  for (std::size_t i = 1; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].name, "models:progress");
    EXPECT_EQ(keys_of(ev[i].json), keys) << ev[i].json;
  }
  const std::uint64_t size = spec(ModelId::Embedder).size_bytes();
  EXPECT_EQ(ev[1].json,
            fmt::format(R"({{"id":"embedder","status":"downloading","sizeBytes":{},"doneBytes":0,"totalBytes":null}})", size));
  EXPECT_EQ(ev.back().json, fmt::format(R"({{"id":"embedder","status":"ready","sizeBytes":{0},"doneBytes":{0},"totalBytes":{0}}})", size));
  // Bytes only grow while downloading.
  std::uint64_t last = 0;
  for (const auto& s : statuses()) {
    if (s.status != ModelDownloadState::Downloading) continue;
    EXPECT_GE(s.done_bytes, last);
    last = s.done_bytes;
  }
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Ready);

  // Each file came from the first mirror by its pin, through the gate's ledger.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            mirror(1) + "/a/" + spec(ModelId::Embedder).files[0].sha256 + "/model_int8.onnx",
                            mirror(1) + "/a/" + spec(ModelId::Embedder).files[1].sha256 + "/vocab.txt"}));
  for (const auto& e : probe_.events()) {
    EXPECT_EQ(e.destination, "model-host");
    EXPECT_EQ(e.purpose, "On-device AI: search model");
    EXPECT_EQ(e.category, egress::EgressCategory::Model);
  }
  for (const auto& r : request_records_) {
    EXPECT_EQ(r.max_bytes, kModelBodyLimit);
    EXPECT_EQ(r.max_bytes, 268'435'456u);
    EXPECT_EQ(r.timeout, std::chrono::nanoseconds(std::chrono::seconds(1800)));
    EXPECT_TRUE(r.headers.empty());
  }

  // Present and valid now: no request, no event.
  clear_records();
  ASSERT_TRUE(ensure_model_files(*app_, spec(ModelId::Embedder)));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(installed_model_files(*app_, spec(ModelId::Embedder)), got.value());
}

TEST_F(EnsureModelFiles, OnlyTheMissingSecondFileIsFetchedAndCountsAfterTheFirst) {
  write_bytes(model_dir(ModelId::Reranker) / "model_int8.onnx", content(ModelId::Reranker, 0));
  serve_on_mirror(1, ModelId::Reranker, 1);
  ASSERT_TRUE(ensure_model_files(*app_, spec(ModelId::Reranker)));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0].ends_with("/vocab.txt"));
  const std::uint64_t first = spec(ModelId::Reranker).files[0].size;
  const std::uint64_t size = spec(ModelId::Reranker).size_bytes();
  bool saw_transfer = false;
  for (const auto& s : statuses()) {
    if (s.status != ModelDownloadState::Downloading || s.done_bytes == 0) continue;
    saw_transfer = true;
    EXPECT_GT(s.done_bytes, first);
    EXPECT_LE(s.done_bytes, size);
    EXPECT_EQ(s.total_bytes, size);
  }
  EXPECT_TRUE(saw_transfer);
}

TEST_F(EnsureModelFiles, SecondMirrorServesWhenTheFirstMirrorAndTheOriginFail) {
  services_->download.origins = {server_url("a.test", "/status/404"), mirror(2)};
  catalogue_[0].origin = server_url("models.test", "/status/503/hub");
  services_->catalogue = catalogue_;
  serve_on_mirror(2, ModelId::Embedder, 0);
  serve_on_mirror(2, ModelId::Embedder, 1);
  auto got = ensure_model_files(*app_, spec(ModelId::Embedder));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_bytes(got->model), content(ModelId::Embedder, 0));
  auto asked = requests();
  // Per file: the first mirror once (a refusal), the origin three times (passing failures), the second mirror.
  ASSERT_EQ(asked.size(), 10u);
  EXPECT_TRUE(asked[0].find("/status/404/a/") != std::string::npos);
  EXPECT_TRUE(asked[1].ends_with("/status/503/hub/onnx/model_int8.onnx"));
  EXPECT_TRUE(asked[4].starts_with(mirror(2) + "/a/"));
}

TEST_F(EnsureModelFiles, WrongBytesFailWithTheChecksumTextAndLeaveNoFile) {
  services_->download.origins = {server_url("a.test", "/text/forged"), server_url("b.test", "/text/forged")};
  catalogue_[0].origin = server_url("models.test", "/text/forged");
  services_->catalogue = catalogue_;
  std::string err;
  auto got = ensure_with_diagnostics(ModelId::Embedder, err);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kUnfinishedText);
  EXPECT_NE(err.find("[MD-02] Embedder every origin failed for model_int8.onnx"), std::string::npos) << err;
  EXPECT_NE(err.find("checksum mismatch"), std::string::npos) << err;
  EXPECT_NE(err.find("[MD-01] "), std::string::npos) << err;
  auto entry = registry_->entry(ModelId::Embedder);
  EXPECT_EQ(entry.status, ModelDownloadState::Failed);
  EXPECT_FALSE(entry.cert_refused);
  EXPECT_FALSE(fs::exists(model_dir(ModelId::Embedder) / "model_int8.onnx"));
  EXPECT_FALSE(fs::exists(model_dir(ModelId::Embedder) / "model_int8.tmp"));
  EXPECT_TRUE(no_temporary_files(model_dir(ModelId::Embedder)));
}

TEST_F(EnsureModelFiles, NoAnnouncedLengthLeavesTheTotalNull) {
  services_->download.origins = {server_url("a.test", "/nolength/" + prefix_ + "/m1")};
  serve_model(ModelId::Embedder);
  ASSERT_TRUE(ensure_model_files(*app_, spec(ModelId::Embedder)));
  bool saw_transfer = false;
  for (const auto& e : events()) {
    if (e.json.find("\"downloading\"") == std::string::npos) continue;
    EXPECT_NE(e.json.find("\"totalBytes\":null"), std::string::npos) << e.json;
    saw_transfer = saw_transfer || e.json.find("\"doneBytes\":0,") == std::string::npos;
  }
  EXPECT_TRUE(saw_transfer);
}

TEST(ModelProgressReports, AtMostOnePer100MillisecondsAndTheFirstAtOnce) {
  ModelCatalogue catalogue = default_model_catalogue(egress::default_egress_hosts());
  ModelRegistry registry(catalogue);
  std::vector<ModelDownloadStatus> seen;
  registry.set_progress_emitter(std::make_shared<const std::function<void(const ModelDownloadStatus&)>>(
      [&](const ModelDownloadStatus& s) { seen.push_back(s); }));
  ManualClock clock;
  ModelProgress progress(registry, ModelId::Reranker, clock);
  progress.begin_file(1000, 50);
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t received;
    bool reported;
  };
  const Step steps[] = {{0ms, 10, true}, {50ms, 20, false}, {49ms, 30, false}, {1ms, 40, true}, {99ms, 50, false},
                        {1ms, 60, true}, {500ms, 70, true}};
  std::size_t expected = 0;
  for (const Step& s : steps) {
    clock.advance(s.advance);
    progress.report_model_progress(s.received, 200);
    if (s.reported) ++expected;
    ASSERT_EQ(seen.size(), expected) << "received " << s.received;
    if (s.reported) {
      EXPECT_EQ(seen.back().done_bytes, 1000 + s.received);
      EXPECT_EQ(seen.back().total_bytes, 1250u);
      EXPECT_EQ(seen.back().status, ModelDownloadState::Downloading);
    }
  }
  // A total beyond 64 bits saturates instead of wrapping.
  clock.advance(1s);
  progress.report_model_progress(1, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(seen.back().total_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(EnsureModelFiles, TooLittleSpaceFailsWithTheShortfallAndUnknownSpaceIsNotChecked) {
  catalogue_[1].files[0].size = 74'000'000;
  catalogue_[1].files[1].size = 1'000'000;
  rebuild();
  free_bytes_ = 100'000'000;
  auto got = ensure_model_files(*app_, spec(ModelId::Reranker));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kNoSpaceText);
  EXPECT_TRUE(requests().empty());
  auto entry = registry_->entry(ModelId::Reranker);
  EXPECT_EQ(entry.status, ModelDownloadState::Failed);
  ASSERT_TRUE(entry.no_space);
  EXPECT_EQ(entry.no_space->need_bytes, 127'428'800u);
  EXPECT_EQ(entry.no_space->free_bytes, 100'000'000u);
  EXPECT_NE(events().back().json.find(R"("noSpace":{"needBytes":127428800,"freeBytes":100000000})"),
            std::string::npos);

  // With the mount list unreadable the space is unknown: the download is
  // tried, once the failure's retry time has come.
  fs::remove(dir_ / "mounts");
  clock_.advance(model_retry_delay(1));
  EXPECT_EQ(available_space(model_dir(ModelId::Reranker), services_->space), std::nullopt);
  got = ensure_model_files(*app_, spec(ModelId::Reranker));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kUnfinishedText);
  EXPECT_FALSE(requests().empty());
  EXPECT_FALSE(registry_->entry(ModelId::Reranker).no_space);
}

TEST_F(EnsureModelFiles, ASecondCallerWaitsAndFindsTheModelReadyWhileAnotherModelProceeds) {
  serve_model(ModelId::Embedder);
  serve_model(ModelId::Reranker);
  std::mutex m;
  std::condition_variable cv;
  bool embedder_fetching = false, release = false;
  before_fetch_ = [&](const egress::FetchRequest& r) {
    if (r.url.find(spec(ModelId::Embedder).files[0].sha256) == std::string::npos) return;
    std::unique_lock l(m);
    embedder_fetching = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  Result<ModelPaths> first, second;
  std::thread a([&] { first = ensure_model_files(*app_, spec(ModelId::Embedder)); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return embedder_fetching; });
  }
  std::thread b([&] { second = ensure_model_files(*app_, spec(ModelId::Embedder)); });
  // The other model is not held up by the embedder's download, and the registry stays readable.
  EXPECT_TRUE(ensure_model_files(*app_, spec(ModelId::Reranker)));
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Downloading);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  std::size_t embedder_requests = 0;
  for (const auto& url : requests())
    if (url.find(spec(ModelId::Embedder).files[0].sha256) != std::string::npos ||
        url.find(spec(ModelId::Embedder).files[1].sha256) != std::string::npos)
      ++embedder_requests;
  EXPECT_EQ(embedder_requests, 2u);
}

TEST_F(EnsureModelFiles, StalledMirrorEndsWithinTheGateTimeoutWhileOtherModelsProceed) {
  services_->download.origins = {server_url("a.test", "/stall/20000"), mirror(2)};
  serve_on_origin(ModelId::Embedder, 0);
  serve_on_origin(ModelId::Embedder, 1);
  serve_on_mirror(2, ModelId::Reranker, 0);
  serve_on_mirror(2, ModelId::Reranker, 1);
  std::atomic<bool> done{false};
  Result<ModelPaths> stalled;
  std::thread a([&] {
    stalled = ensure_model_files(*app_, spec(ModelId::Embedder));
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return registry_->entry(ModelId::Embedder).status == ModelDownloadState::Downloading; }));
  EXPECT_EQ(models_state(*app_).models.size(), kModelCount);
  // Reranker: its first-mirror attempts stall too, then the second mirror serves it.
  EXPECT_TRUE(ensure_model_files(*app_, spec(ModelId::Reranker)));
  a.join();
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(read_bytes(stalled->second), content(ModelId::Embedder, 1));
}

TEST_F(EnsureModelFiles, AModelFileReplacedByAFolderOrUnreadableFailsItsEntry) {
  serve_model(ModelId::Embedder);
  fs::create_directories(model_dir(ModelId::Embedder) / "model_int8.onnx");
  std::string err;
  auto got = ensure_with_diagnostics(ModelId::Embedder, err);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kUnfinishedText);
  EXPECT_NE(err.find("[MD-02] Embedder cannot read"), std::string::npos) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Failed);
  EXPECT_TRUE(requests().empty());

  if (::geteuid() != 0) {
    fs::remove(model_dir(ModelId::Embedder) / "model_int8.onnx");
    write_bytes(model_dir(ModelId::Embedder) / "model_int8.onnx", bytes_of("stale"));
    ::chmod((model_dir(ModelId::Embedder) / "model_int8.onnx").c_str(), 0);
    clock_.advance(model_retry_delay(1));
    got = ensure_with_diagnostics(ModelId::Embedder, err);
    ASSERT_FALSE(got);
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  }
}

// The data folder deleted under the running program: a model wanted then
// fetches nothing, and neither its folder nor the data folder is made again.
TEST_F(EnsureModelFiles, AModelWantedAfterTheDataFolderWasDeletedMakesNoFolderAgain) {
  serve_model(ModelId::Embedder);
  fs::remove_all(dir_ / "data");
  auto got = ensure_model_files(*app_, spec(ModelId::Embedder));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(std::error_code(ENOENT, std::generic_category()).message()), std::string::npos) << got.error();
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "made again around a model";
}

// Files of the right sizes are only checking at start; their digests are
// checked beside the start, once: a model whose files match is ready, one
// whose file does not waits for its download, marked damaged, and is never
// ready on its size alone.
TEST_F(EnsureModelFiles, StartUpChecksRightSizedFilesAgainstTheirPinsInTheBackground) {
  for (ModelId id : {ModelId::Embedder, ModelId::Reranker}) {
    for (int f = 0; f < 2; ++f) {
      std::vector<std::uint8_t> wrong = content(id, f);
      if (id == ModelId::Reranker && f == 0) wrong[0] ^= 0xff;  // right size, wrong content
      write_bytes((f == 0 ? model_dir(id) / "model_int8.onnx" : model_dir(id) / "vocab.txt"), wrong);
    }
  }
  // A wrong size is not present.
  write_bytes(model_dir(ModelId::MultilingualRerank) / "model_int8.onnx", bytes_of("short"));
  write_bytes(model_dir(ModelId::MultilingualRerank) / "tokenizer.json", content(ModelId::MultilingualRerank, 1));
  std::function<void()> check;
  services_->background = [&check](std::function<void()> work) { check = std::move(work); };
  registry_->set_progress_emitter(nullptr);
  registry_->set_needed_emitter(nullptr);
  init_models(*app_);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);  // through the application's emitter
  EXPECT_TRUE(ev[0].json.starts_with(R"({"id":"embedder","status":"checking",)")) << ev[0].json;
  EXPECT_TRUE(ev[1].json.starts_with(R"({"id":"reranker","status":"checking",)")) << ev[1].json;
  EXPECT_EQ(registry_->entry(ModelId::MultilingualRerank).status, ModelDownloadState::Waiting);
  ASSERT_TRUE(check) << "the digests were not left to the background";

  check();
  ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_TRUE(ev[2].json.starts_with(R"({"id":"embedder","status":"ready",)")) << ev[2].json;
  EXPECT_TRUE(ev[3].json.starts_with(R"({"id":"reranker","status":"waiting",)")) << ev[3].json;
  EXPECT_NE(ev[3].json.find(R"("damaged":true)"), std::string::npos) << ev[3].json;
  EXPECT_TRUE(requests().empty());
  // The verdicts serve later uses while the files stand as they were checked.
  const fs::path embedder_model = model_dir(ModelId::Embedder) / "model_int8.onnx";
  EXPECT_EQ(registry_->pin_verdict(ModelId::Embedder, 0, *file_stamp(embedder_model), spec(ModelId::Embedder).files[0].sha256),
            true);
  EXPECT_TRUE(installed_model_files(*app_, spec(ModelId::Embedder)));
  EXPECT_FALSE(installed_model_files(*app_, spec(ModelId::Reranker)));
  EXPECT_EQ(events().size(), 4u);

  // A file changed after its check is checked again: a ready model whose
  // file no longer matches waits for its download too.
  std::vector<std::uint8_t> changed = content(ModelId::Embedder, 0);
  changed.back() ^= 0x01;
  write_bytes(embedder_model, changed);
  EXPECT_FALSE(installed_model_files(*app_, spec(ModelId::Embedder)));
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Waiting);
  EXPECT_TRUE(registry_->entry(ModelId::Embedder).damaged);

  serve_model(ModelId::Reranker);
  clear_records();
  auto got = ensure_model_files(*app_, spec(ModelId::Reranker));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(requests().size(), 1u);  // only the model file was wrong
  EXPECT_EQ(read_bytes(got->model), content(ModelId::Reranker, 0));
  EXPECT_EQ(registry_->entry(ModelId::Reranker).status, ModelDownloadState::Ready);
  EXPECT_FALSE(registry_->entry(ModelId::Reranker).damaged);
  ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "models:needed");
  EXPECT_NE(ev[1].json.find("\"downloading\""), std::string::npos) << ev[1].json;
  EXPECT_TRUE(installed_model_files(*app_, spec(ModelId::Reranker)));
}

// A caller that needs a model still checking waits for that check rather
// than hashing the files itself, and takes its verdict.
TEST_F(EnsureModelFiles, ACallerDuringTheStartUpCheckTakesItsVerdict) {
  for (int f = 0; f < 2; ++f)
    write_bytes(f == 0 ? model_dir(ModelId::Embedder) / "model_int8.onnx" : model_dir(ModelId::Embedder) / "vocab.txt",
                content(ModelId::Embedder, f));
  std::function<void()> check;
  services_->background = [&check](std::function<void()> work) { check = std::move(work); };
  init_models(*app_);
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Checking);
  // The prefetch and a model slot both find the files good.
  auto got = ensure_model_files(*app_, spec(ModelId::Embedder));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Ready);
  EXPECT_TRUE(requests().empty());
  for (const Event& e : events()) EXPECT_NE(e.name, "models:needed") << e.json;
  const std::size_t before = events().size();
  check();  // the background check, late, changes nothing
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Ready);
}

TEST_F(EnsureModelFiles, AnEntryWithoutPinsIsNeverFetchedOrMarkedReady) {
  // Right-sized files, but no pins to check them against.
  catalogue_[2].files[0].sha256.clear();
  catalogue_[2].files[1].sha256.clear();
  rebuild();
  write_bytes(model_dir(ModelId::AnswerCheck) / "model_int8.onnx", content(ModelId::AnswerCheck, 0));
  write_bytes(model_dir(ModelId::AnswerCheck) / "vocab.txt", content(ModelId::AnswerCheck, 1));
  init_models(*app_);
  EXPECT_EQ(registry_->entry(ModelId::AnswerCheck).status, ModelDownloadState::Waiting);
  std::string err;
  auto got = ensure_with_diagnostics(ModelId::AnswerCheck, err);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kUnfinishedText);
  EXPECT_NE(err.find("[MD-02] AnswerCheck no pinned SHA-256 is known for qnli-electra-base-f16w.onnx"),
            std::string::npos)
      << err;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(registry_->entry(ModelId::AnswerCheck).status, ModelDownloadState::Failed);
  EXPECT_FALSE(installed_model_files(*app_, spec(ModelId::AnswerCheck)));
}

TEST_F(EnsureModelFiles, DevelopmentTreeIsUsedOnlyWhereTheServicesNameOne) {
  const fs::path dev = dir_ / "src" / "app";
  services_->dev_root = dev;
  write_bytes(dev / spec(ModelId::Embedder).dev_folder / "model_int8.onnx", bytes_of("dev model"));
  write_bytes(dev / spec(ModelId::Embedder).dev_folder / "vocab.txt", bytes_of("dev vocab"));
  auto got = ensure_model_files(*app_, spec(ModelId::Embedder));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->model, dev / spec(ModelId::Embedder).dev_folder / "model_int8.onnx");
  EXPECT_TRUE(requests().empty());
  ASSERT_EQ(events().size(), 1u);  // ready, and no "models:needed"
  EXPECT_EQ(registry_->entry(ModelId::Embedder).status, ModelDownloadState::Ready);
  // The product's services look there only in a development build.
  EXPECT_EQ(ModelServices::product().dev_root.has_value(), BV_DEVELOPMENT_MODELS_BUILD != 0);
}

TEST(ModelRetryDelay, HalfAMinuteDoublingToHalfAnHour) {
  using std::chrono::seconds;
  const std::pair<std::uint32_t, seconds> cases[] = {{0, seconds(30)},  {1, seconds(30)},   {2, seconds(60)},
                                                     {3, seconds(120)}, {6, seconds(960)},  {7, seconds(1800)},
                                                     {8, seconds(1800)}, {4'000'000'000u, seconds(1800)}};
  for (const auto& [failures, delay] : cases) EXPECT_EQ(model_retry_delay(failures), delay) << failures;
}

TEST(DownloadFailureOf, TellsWhyFromTheRawText) {
  const std::pair<std::string, std::optional<DownloadFailure>> cases[] = {
      {"every origin failed for vocab.txt: failed to fetch https://a.test/a/x/vocab.txt: Could not resolve host: "
       "a.test; failed to fetch https://b.test/a/x/vocab.txt: Couldn't connect to server",
       DownloadFailure::Offline},
      {"every origin failed for vocab.txt: failed to fetch https://a.test/a/x/vocab.txt: Couldn't connect to server; "
       "failed to fetch https://hub.test/vocab.txt: http status: 404",
       DownloadFailure::Server},
      {"every origin failed for vocab.txt: https://a.test/a/x/vocab.txt: checksum mismatch -- the file does not "
       "match its pinned hash; failed to fetch https://b.test/a/x/vocab.txt: http status: 503",
       DownloadFailure::Checksum},
      {"failed to fetch https://a.test/m: SSL certificate problem: unable to get local issuer certificate",
       DownloadFailure::Server},
      {"every origin failed for vocab.txt: failed to read response body from https://a.test/a/x/vocab.txt: "
       "Connection reset by peer",
       DownloadFailure::Offline},
      {"could not write vocab.txt: No space left on device", DownloadFailure::DiskFull},
      {"cannot read /data/models/x/vocab.txt: Is a directory", std::nullopt},
  };
  for (const auto& [raw, failure] : cases) EXPECT_EQ(download_failure_of(raw), failure) << raw;
}

// A refusing address: a connection to it fails at once, as offline.
std::string unreachable(const std::string& path) { return "https://127.0.0.1:1" + path; }

TEST_F(EnsureModelFiles, AFailureSaysWhyAndWhenItIsRetriedAndACallerStillDownloadsAtOnce) {
  clock_.set_wall(WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  services_->download.origins = {unreachable("/m1"), unreachable("/m2")};
  catalogue_[0].origin = unreachable("/hub");
  services_->catalogue = catalogue_;
  auto got = ensure_model_files(*app_, spec(ModelId::Embedder));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kUnfinishedText);
  auto entry = registry_->entry(ModelId::Embedder);
  EXPECT_EQ(entry.status, ModelDownloadState::Failed);
  EXPECT_EQ(entry.failure, DownloadFailure::Offline);
  EXPECT_EQ(entry.retry_at_ms, 1'700'000'030'000u);
  EXPECT_NE(events().back().json.find(R"("failure":"offline","retryAtMs":1700000030000})"), std::string::npos)
      << events().back().json;

  // Asked again before then (a folder kept, a session started once the
  // computer is back online): it downloads at once and, back online, arrives.
  clear_records();
  clock_.advance(29s);
  services_->download.origins = {mirror(1), mirror(2)};
  serve_model(ModelId::Embedder);
  ASSERT_TRUE(ensure_model_files(*app_, spec(ModelId::Embedder)));
  EXPECT_FALSE(requests().empty());
  entry = registry_->entry(ModelId::Embedder);
  EXPECT_EQ(entry.status, ModelDownloadState::Ready);
  EXPECT_FALSE(entry.failure);
  EXPECT_FALSE(entry.retry_at_ms);

  // Failing again in a row, the next try by itself waits twice as long; a
  // caller still downloads before that time.
  std::filesystem::remove_all(model_dir(ModelId::Embedder));
  services_->download.origins = {unreachable("/m1"), unreachable("/m2")};
  ASSERT_FALSE(ensure_model_files(*app_, spec(ModelId::Embedder)));
  const std::uint64_t first = registry_->entry(ModelId::Embedder).retry_at_ms.value_or(0);
  clear_records();
  clock_.advance(1s);
  EXPECT_FALSE(ensure_model_files(*app_, spec(ModelId::Embedder)));
  EXPECT_FALSE(requests().empty());
  EXPECT_EQ(registry_->entry(ModelId::Embedder).retry_at_ms, first + 1'000u + 30'000u);

  // The user's "try again" needs no wait, and a download that arrives clears
  // why it failed and the count of failures in a row.
  registry_->retry_failed();
  entry = registry_->entry(ModelId::Embedder);
  EXPECT_EQ(entry.status, ModelDownloadState::Waiting);
  EXPECT_FALSE(entry.failure);
  EXPECT_FALSE(entry.retry_at_ms);
  services_->download.origins = {mirror(1), mirror(2)};
  serve_model(ModelId::Embedder);
  ASSERT_TRUE(ensure_model_files(*app_, spec(ModelId::Embedder)));
  entry = registry_->entry(ModelId::Embedder);
  EXPECT_FALSE(entry.failure);
  EXPECT_FALSE(entry.retry_at_ms);
  EXPECT_EQ(events().back().json.find("failure"), std::string::npos);
  registry_->mark_failed(ModelId::Embedder, DownloadFailure::Server, &clock_);
  EXPECT_EQ(registry_->entry(ModelId::Embedder).retry_at_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           (clock_.wall_now() + 30s).time_since_epoch())
                                           .count()));
}

TEST_F(EnsureModelFiles, AServerThatAnswersWithAnErrorOrWrongBytesIsNamedAsTheReason) {
  struct Case {
    const char* name;
    std::string path;
    DownloadFailure failure;
  };
  for (const Case& c : {Case{"not found", "/status/404", DownloadFailure::Server},
                        Case{"forged", "/text/forged", DownloadFailure::Checksum}}) {
    SCOPED_TRACE(c.name);
    rebuild();
    services_->download.origins = {server_url("a.test", c.path), server_url("b.test", c.path)};
    catalogue_[1].origin = server_url("models.test", c.path);
    services_->catalogue = catalogue_;
    ASSERT_FALSE(ensure_model_files(*app_, spec(ModelId::Reranker)));
    EXPECT_EQ(registry_->entry(ModelId::Reranker).failure, c.failure);
    EXPECT_TRUE(registry_->entry(ModelId::Reranker).retry_at_ms.has_value());
  }
  // Too little space is a full disk.
  rebuild();
  free_bytes_ = 1'000;
  ASSERT_FALSE(ensure_model_files(*app_, spec(ModelId::Reranker)));
  EXPECT_EQ(registry_->entry(ModelId::Reranker).failure, DownloadFailure::DiskFull);
  EXPECT_NE(events().back().json.find(R"("failure":"disk_full")"), std::string::npos);
}

TEST(ModelCatalogue, OriginsAndPinsAsPublished) {
  egress::EgressHosts hosts;
  hosts.model_hub = "hub.test";
  const ModelCatalogue catalogue = default_model_catalogue(hosts);
  struct Row {
    ModelId id;
    const char* origin;  // beneath https://hub.test, empty: the maker's mirrors only
    bool usable;         // both files carry a published digest
  };
  const Row rows[] = {
      {ModelId::Embedder, "/Xenova/all-MiniLM-L6-v2/resolve/main", true},
      {ModelId::Reranker, "/Xenova/ms-marco-MiniLM-L-6-v2/resolve/a09144355adeed5f58c8ed011d209bf8ee5a1fec", true},
      {ModelId::AnswerCheck, "", false},
      {ModelId::RepeatCheck, "/cross-encoder/quora-distilroberta-base/resolve/main", false},
      {ModelId::MultilingualRerank,
       "/cross-encoder/mmarco-mMiniLMv2-L12-H384-v1/resolve/1427fd652930e4ba29e8149678df786c240d8825", true},
  };
  for (const Row& r : rows) {
    const ModelSpec& m = catalogue[static_cast<std::size_t>(r.id)];
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.origin, *r.origin ? "https://hub.test" + std::string(r.origin) : "");
    EXPECT_EQ(m.pinned(), r.usable);
  }
  // The three vocabularies are one file with one digest.
  const std::string vocab = catalogue[0].files[1].sha256;
  EXPECT_EQ(vocab.size(), 64u);
  for (ModelId id : {ModelId::Reranker, ModelId::AnswerCheck}) {
    EXPECT_EQ(catalogue[static_cast<std::size_t>(id)].files[1].remote_name, "vocab.txt");
    EXPECT_EQ(catalogue[static_cast<std::size_t>(id)].files[1].sha256, vocab);
  }
}

TEST(AvailableSpace, LongestLeadingMountByComponentsTheLaterAmongEquals) {
  TempDir dir;
  struct Case {
    std::string mounts;
    std::string folder;
    std::optional<std::string> mount;  // whose free bytes are answered
  };
  const Case cases[] = {
      {"r / ext4 rw 0 0\nh /home ext4 rw 0 0\n", "/home/u/models", "/home"},
      {"r / ext4 rw 0 0\nh /home ext4 rw 0 0\n", "/homework/models", "/"},
      {"a /data ext4 rw 0 0\nb /data xfs rw 0 0\n", "/data/x", "/data"},
      {"r / ext4 rw 0 0\nd /mnt/my\\040disk ext4 rw 0 0\n", "/mnt/my disk/m", "/mnt/my disk"},
      {"h /home ext4 rw 0 0\n", "/var/lib", std::nullopt},
      {"", "/var/lib", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    write_bytes(dir / "mounts", bytes_of(c.mounts));
    std::vector<std::string> asked;
    SpaceProbe probe{dir / "mounts", [&](const fs::path& mount) -> std::optional<std::uint64_t> {
                       asked.push_back(mount.string());
                       return 4096 * asked.size();
                     }};
    auto got = available_space(c.folder, probe);
    if (!c.mount) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], *c.mount);
      EXPECT_EQ(got, 4096u);
    }
  }
  // The real list and statvfs give some answer for the temporary folder.
  EXPECT_TRUE(available_space(dir.path()).has_value());
  EXPECT_EQ(available_space(dir.path(), SpaceProbe{dir / "missing", nullptr}), std::nullopt);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval
