#include <gtest/gtest.h>

#include "table.hpp"

#include <cmath>
#include <limits>

#include "records/results.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

using testing::Case;
using testing::expect_all;

std::string text_of(const CommandReply& r) {
  if (auto* j = std::get_if<JsonReply>(&r)) return "json " + j->json;
  if (auto* e = std::get_if<ErrorReply>(&r)) return "error " + e->json;
  return "bytes " + std::to_string(std::get<BinaryReply>(r).bytes.size());
}

TEST(Replies, PlainValuesErrorsAndBodies) {
  using Bytes = std::vector<std::uint8_t>;
  expect_all({
      {text_of(reply(Result<void>{})), "json null"},
      {text_of(reply(Result<bool>{true})), "json true"},
      {text_of(reply(Result<std::uint64_t>{std::uint64_t{1} << 60})), "json 1152921504606846976"},
      {text_of(reply(Result<std::optional<std::string>>{std::nullopt})), "json null"},
      {text_of(reply(Result<std::optional<std::uint64_t>>{7})), "json 7"},
      {text_of(reply(Result<std::vector<std::string>>{std::vector<std::string>{}})), "json []"},
      {text_of(reply(Result<std::vector<FolderGrantStatus>>{std::vector<FolderGrantStatus>{}})), "json []"},
      {text_of(reply(Result<std::optional<OcrNextFile>>{std::nullopt})), "json null"},
      {text_of(reply(Result<OcrStoreOutcome>{OcrStoreOutcome::NoText})), "json \"no_text\""},
      {text_of(reply(Result<std::string>{fail("session_files.too_large")})), "error \"session_files.too_large\""},
      {text_of(reply(Result<void>{fail("not an \"id\"")})), "error \"not an \\\"id\\\"\""},
      {text_of(reply_bytes(Bytes{})), "bytes 0"},
      {text_of(reply_bytes(Bytes{1, 2, 3})), "bytes 3"},
      {text_of(reply_bytes(fail("kept file is gone"))), "error \"kept file is gone\""},
      {text_of(reply_session_file(std::unexpected(std::string("session_files.too_large")))),
       R"(error {"code":"session_files.too_large"})"},
      {text_of(reply_session_file(SessionFileText{"cv", 3, std::nullopt})),
       R"(json {"text":"cv","pagesTotal":3,"pagesUsed":null})"},
      {session_file_error_value(kSessionFileUnreadable), R"({"code":"session_files.unreadable"})"},
  });
}

TEST(MachineResults, FixedRecordsAndNulls) {
  MicDiagnosis idle;
  MicDiagnosis running{PermissionState::Unknown, 2,
                       AudioDeviceInfo{"USB Mic", std::nullopt, std::nullopt, std::nullopt, 48000},
                       CaptureStatus::Disconnected, 3, CaptureStatus::NoSoundServer};
  SoundCheckReport check;
  check.mic = SoundProbeStats{100, 90, 0.5f, 0.25f};
  check.loopback_failure = "no sound server";
  check.sound_server_fix = "sudo apt install pulseaudio";
  check.sound_server = "not_installed";
  check.expired = false;
  expect_all({
      {to_json(CapturePermissions{}), R"({"microphone":"unknown","system_audio":"unknown"})"},
      {to_json(idle),
       R"({"permission":"unknown","inputDevices":null,"defaultInput":null,"failure":"none","restartFailures":0,"loopbackFailure":"none"})"},
      {to_json(running),
       R"({"permission":"unknown","inputDevices":2,"defaultInput":{"name":"USB Mic","volume":null,"muted":null,"virtual":null,"sampleRate":48000},"failure":"disconnected","restartFailures":3,"loopbackFailure":"no_sound_server"})"},
      {to_json(AudioDeviceInfo{"x", 0.75f, true, false, std::nullopt}),
       R"({"name":"x","volume":0.75,"muted":true,"virtual":false,"sampleRate":null})"},
      {to_json(std::vector<CaptureFailure>{{AudioSource::Loopback, CaptureStatus::NoDevice}}),
       R"([{"source":"loopback","kind":"no_device"}])"},
      {to_json(SoundCheckReport{}),
       R"({"mic":null,"loopback":null,"micFailure":null,"loopbackFailure":null,"expired":true,"soundServerFix":null,"soundServer":null})"},
      {to_json(check),
       R"({"mic":{"samples":100,"nonzero":90,"peak":0.5,"rms":0.25,"tone":0.0},"loopback":null,"micFailure":null,"loopbackFailure":"no sound server","expired":false,"soundServerFix":"sudo apt install pulseaudio","soundServer":"not_installed"})"},
      {to_json(TranscriptRepairVerdict{RepairUnchanged{}}), R"({"kind":"unchanged"})"},
      {to_json(TranscriptRepairVerdict{RepairAccepted{"fixed"}}), R"({"kind":"accepted","repaired":"fixed"})"},
      {to_json(TranscriptRepairVerdict{RepairRejectedHallucination{"new names"}}),
       R"({"kind":"rejectedHallucination","reason":"new names"})"},
      {to_json(BridgeLevels{std::nullopt, SourceLevels{-20.5f, 0.5f, 0, 1000, std::nullopt, 300}}),
       R"({"mic":null,"loopback":{"levelDbfs":-20.5,"peak":0.5,"clippedSamples":0,"listeningMs":1000,"lastSignalAgoMs":null,"speechMs":300}})"},
      {to_json(BridgeStats{2.0, 4.0, 0.5, 10, std::nullopt, std::nan(""), 0, 1.25, LoopbackHealth::Listening, 0, 0}),
       R"({"billedSeconds":2.0,"speechSeconds":4.0,"billedRatio":0.5,"framesProcessed":10,"speechRatio":null,"layer0RejectionRate":null,"droppedAudioFrames":0,"audioCallbackJitterMaxMs":1.25,"loopbackHealth":"listening","decoderBacklogMs":0,"decoderDroppedMs":0})"},
      {to_json(PlatformInfo{"linux", "0.11.1", "linux", true, "/srv/users/ana"}),
       R"({"os":"linux","version":"0.11.1","os_version":"linux","weak_machine":true,"home":"/srv/users/ana"})"},
      {to_json(PlatformInfo{"linux", "0.11.1", "linux", false, std::nullopt}),
       R"({"os":"linux","version":"0.11.1","os_version":"linux","weak_machine":false,"home":null})"},
      {to_json(PlatformSupport{false}), R"({"supported":false})"},
      {to_json(EngineReady{true}), R"({"ready":true})"},
      {to_json(CrashReport{"src/main.cpp", 12}), R"({"file":"src/main.cpp","line":12,"os":"linux","arch":"x86_64"})"},
      {to_json(AutostartState{true, false}), R"({"enabled":true,"offered":false})"},
      {to_json(DisplayInfo{1, "eDP-1", 1920, 1080, true}),
       R"({"id":1,"name":"eDP-1","width":1920,"height":1080,"primary":true})"},
      {to_json(ScreenshotResult{"iVBO", "image/png", 2, 3, 4, 5, 6}),
       R"({"image":"iVBO","mime":"image/png","width":2,"height":3,"bytes":4,"capture_ms":5,"encode_ms":6})"},
      {to_json(ModelsState{}), R"({"models":[]})"},
  });
}

TEST(MachineResults, TierClasses) {
  auto tier = [](unsigned __int128 p95, bool low) { return to_json(machine_tier(8, p95, low, 16ull << 30)); };
  expect_all({
      {tier(50, false),
       R"({"logical_cores":8,"measured_p95_ms":50,"tier":"S","strategy_implemented":true,"low_ram_mode":false,"total_memory_mb":16384})"},
      {tier(51, false).substr(0, 54), R"({"logical_cores":8,"measured_p95_ms":51,"tier":"M","st)"},
      {std::string(wire_name(machine_tier(1, 75, false, 0).tier)), "M"},
      {std::string(wire_name(machine_tier(1, 110, false, 0).tier)), "L"},
      {std::string(wire_name(machine_tier(1, 111, false, 0).tier)), "XL"},
      {std::string(wire_name(machine_tier(1, 500, true, 0).tier)), "M"},
      {std::string(wire_name(machine_tier(1, 10, true, 0).tier)), "S"},
      {to_json(machine_tier(1, ~static_cast<unsigned __int128>(0), false, (1ull << 20) - 1)),
       R"({"logical_cores":1,"measured_p95_ms":340282366920938463463374607431768211455,"tier":"XL","strategy_implemented":false,"low_ram_mode":false,"total_memory_mb":0})"},
  });
}

TEST(MachineResults, LiveStartBands) {
  expect_all({
      {to_json(live_start_check(858'783'743, 5ull << 30)),
       R"({"band":"floor","availableBytes":858783743,"freeDiskBytes":5368709120,"diskLow":false})"},
      {to_json(live_start_check(858'783'744, std::nullopt)),
       R"({"band":"advisory","availableBytes":858783744,"freeDiskBytes":null,"diskLow":false})"},
      {to_json(live_start_check(1'610'612'736, 1'073'741'823)),
       R"({"band":null,"availableBytes":1610612736,"freeDiskBytes":1073741823,"diskLow":true})"},
      {to_json(live_start_check(0, 1'073'741'824)),
       R"({"band":null,"availableBytes":null,"freeDiskBytes":1073741824,"diskLow":false})"},
  });
}

PassageHit plain_hit() {
  PassageHit h;
  h.chunk_id = "c1";
  h.source_id = "s1";
  h.relative_path = "notes/a.md";
  h.text = "t";
  h.context_header = "A";
  h.origin = "local_folder";
  h.score = 0.75;
  return h;
}

TEST(RetrievalResults, PassageHitsAndBestPassage) {
  PassageHit code = plain_hit();
  code.score = std::numeric_limits<double>::quiet_NaN();
  code.cloud_read_grant_id = "g";
  code.injection_flag = "instruction_override";
  code.page = 3;
  code.code = CodeSpan{"go", 4, 9};
  code.read_with_cloud = true;
  code.holds_words = true;
  BestPassageResult best;
  best.card.chunk_id = "c1";
  best.relevant = true;
  expect_all({
      {to_json(plain_hit()),
       R"({"chunk_id":"c1","source_id":"s1","relative_path":"notes/a.md","text":"t","context_header":"A","origin":"local_folder","score":0.75,"cloud_read_grant_id":null,"injection_flag":null,"page":null})"},
      {to_json(code),
       R"({"chunk_id":"c1","source_id":"s1","relative_path":"notes/a.md","text":"t","context_header":"A","origin":"local_folder","score":null,"cloud_read_grant_id":"g","injection_flag":"instruction_override","page":3,"code":{"language":"go","lineStart":4,"lineEnd":9},"read_with_cloud":true,"holds_words":true})"},
      {to_json(best),
       R"({"chunkId":"c1","text":"","contextHeader":"","passage":"","keptLocal":false,"relativePath":"","sourceId":"","cloudRead":false,"closestOnly":false,"closestOnlyInPrivate":false,"cloudWouldRefine":false,"reasoningHeavy":false,"relevant":true,"matchBands":[],"evidence":[]})"},
  });
}

TEST(RetrievalResults, FolderStatusAndEstimate) {
  FolderGrantStatus empty;
  empty.source_id = "s1";
  empty.display_path = "~/Notes";
  FolderGrantStatus busy = empty;
  busy.scan_duration_ms = 1200;
  busy.cloud_read_grant_id = "g1";
  busy.skipped_files = {{SkipReason::Binary, {"a.bin"}, 1}};
  busy.failed_files = {"b.pdf"};
  busy.last_indexed_at = "2026-01-02 03:04:05";
  busy.waiting = WaitingFiles{0, true, "low_battery"};
  busy.reading = ReadingFiles{2, std::nullopt};
  busy.hard_pages = {{"scan.pdf", {{3, "table"}}}};
  busy.hard_file_count = 1;
  busy.masked_files = {{"env.txt", {"api_key"}}};
  busy.masked_file_count = 1;
  FolderGrantEstimate estimate;
  estimate.file_count = 3;
  estimate.estimated_seconds = std::numeric_limits<double>::infinity();
  estimate.tier = FolderSizeTier::Warned;
  estimate.skipped_count = 1;
  estimate.skipped_by_reason = {{"secret_pattern", 1}};
  estimate.skipped_files = {{SkipReason::SecretPattern, {"keys\\id_rsa"}, 1}};
  expect_all({
      {to_json(empty),
       R"({"source_id":"s1","display_path":"~/Notes","file_count":0,"chunk_count":0,"failed_file_count":0,"scan_duration_ms":null,"cloud_read_grant_id":null,"skipped_files":[],"failed_files":[],"last_indexed_at":null,"waiting":null,"reading":null,"hard_pages":[],"hard_file_count":0,"cloud_reading":false,"cloud_read_pages":0,"masked_files":[],"masked_file_count":0,"code_reads_low":false,"unreachable":false})"},
      {to_json(busy),
       R"({"source_id":"s1","display_path":"~/Notes","file_count":0,"chunk_count":0,"failed_file_count":0,"scan_duration_ms":1200,"cloud_read_grant_id":"g1","skipped_files":[{"reason":"binary","description":"detected as binary content","files":["a.bin"],"count":1}],"failed_files":["b.pdf"],"last_indexed_at":"2026-01-02 03:04:05","waiting":{"files":0,"whole_folder":true,"held_for":"low_battery"},"reading":{"files":2,"held_for":null},"hard_pages":[{"relative_path":"scan.pdf","pages":[{"page":3,"reason":"table"}]}],"hard_file_count":1,"cloud_reading":false,"cloud_read_pages":0,"masked_files":[{"relative_path":"env.txt","kinds":["api_key"]}],"masked_file_count":1,"code_reads_low":false,"unreachable":false})"},
      {to_json(estimate),
       R"({"file_count":3,"estimated_chunks":0,"estimated_text_bytes":0,"estimated_seconds":null,"tier":"Warned","skipped_count":1,"skipped_by_reason":{"secret_pattern":1},"skipped_files":[{"reason":"secret_pattern","description":"matches a secret-file naming pattern","files":["keys/id_rsa"],"count":1}]})"},
      {to_json(FolderGrantEstimate{}).find(R"("skipped_by_reason":{})") != std::string::npos ? "empty map" : "",
       "empty map"},
  });
  const std::pair<SkipReason, const char*> descriptions[] = {
      {SkipReason::GitIgnored, "matches a .gitignore/.ignore rule"},
      {SkipReason::Denylisted, "a denylisted directory or filename"},
      {SkipReason::UserExcluded, "excluded by a rule you set"},
      {SkipReason::Unreadable, "could not be read"},
      {SkipReason::TooLarge, "too large to extract"},
  };
  for (const auto& [reason, text] : descriptions) EXPECT_EQ(skip_reason_description(reason), text);
}

TEST(RetrievalResults, EgressAndTextRecognition) {
  OcrNextFile next;
  next.source_id = "s";
  next.relative_path = "scan.pdf";
  next.content_hash = "ab";
  next.has_text = {false, true, false};
  next.pages = {OcrImagePage{1, ImageRef{false, 0}},
                OcrTextPage{2, "text", {OcrFigure{ImageRef{true, 4}, std::nullopt}, OcrFigure{std::nullopt, "tiny"}}},
                OcrSkippedPage{3, "blank"}};
  const std::string next_text =
      R"({"source_id":"s","relative_path":"scan.pdf","content_hash":"ab","has_text":[false,true,false],"pages":[{"kind":"image","page":1,"image":{"figure":false,"index":0}},{"kind":"text","page":2,"text":"text","figures":[{"image":{"figure":true,"index":4},"skipped_reason":null},{"image":null,"skipped_reason":"tiny"}]},{"kind":"skipped","page":3,"reason":"blank"}],"image_file":false})";
  expect_all({
      {to_json(EgressLedgerRow{"2026-12-15 18:00:00", "api.deepgram.com", "outbound", 512, "speech", "content", 41, ""}),
       R"({"occurred_at":"2026-12-15 18:00:00","destination":"api.deepgram.com","direction":"outbound","byte_count":512,"purpose":"speech","category":"content","id":41})"},
      {to_json(EgressSummaryRow{"model", "inbound", 9, 2}),
       R"({"category":"model","direction":"inbound","byteCount":9,"events":2})"},
      {to_json(next), next_text},
      {to_json(OcrPlan{next, {"p1"}, {{2, "figure"}}, true, 4096}),
       R"({"plan":)" + next_text + R"(,"page_texts":["p1"],"hard_pages":[{"page":2,"reason":"figure"}],"pdf":true,"bytes":4096})"},
  });
}

TEST(PrivateResults, SessionsPracticeKeptItemsKeysUpdates) {
  PrivateSessionSummary unknown_start{"p1", std::nullopt, 99, std::nullopt, 2, 1, 1};
  PrivateSessionSummary unexpected{"p3", 1, 2, 0, 0, 0, 0, std::nullopt, true};
  PracticeQuestionDto question{"ab", "Why?", "heading", "s1", "a.md", std::nullopt};
  PracticeQuestionStats never{question, 0, std::nullopt, std::nullopt};
  PracticeQuestionStats twice{question, 2, 0.5, 1700};
  const std::string question_keys =
      R"("id":"ab","text":"Why?","origin":"heading","sourceId":"s1","relativePath":"a.md","topic":null)";
  expect_all({
      {to_json(unknown_start),
       R"({"id":"p1","startedAtMs":null,"endedAtMs":99,"durationSeconds":null,"questions":2,"answered":1,"skipped":1})"},
      {to_json(PrivateSessionPage{{unknown_start}, 1}),
       R"({"sessions":[{"id":"p1","startedAtMs":null,"endedAtMs":99,"durationSeconds":null,"questions":2,"answered":1,"skipped":1}],"total":1})"},
      {to_json(unexpected),
       R"({"id":"p3","startedAtMs":1,"endedAtMs":2,"durationSeconds":0,"questions":0,"answered":0,"skipped":0,"endedUnexpectedly":true})"},
      {to_json(UnfinishedLiveSession{"p3", 2, unexpected, std::nullopt}),
       R"({"id":"p3","savedAtMs":2,"kept":{"id":"p3","startedAtMs":1,"endedAtMs":2,"durationSeconds":0,"questions":0,"answered":0,"skipped":0,"endedUnexpectedly":true},"liveSessionId":null,"outcome":"running","endReason":null})"},
      {to_json(UnfinishedLiveSession{"r1", 7, std::nullopt, "ls_1", "endOwed", "inactivity"}),
       R"({"id":"r1","savedAtMs":7,"kept":null,"liveSessionId":"ls_1","outcome":"endOwed","endReason":"inactivity"})"},
      {to_json(PrivateSessionDetail{{"p2", 1, 2, 1, 1, 0, 1}, {{"skipped", "Q?", std::nullopt}}}),
       R"({"id":"p2","startedAtMs":1,"endedAtMs":2,"durationSeconds":1,"questions":1,"answered":0,"skipped":1,"items":[{"kind":"skipped","question":"Q?","answer":null}]})"},
      {to_json(std::optional<PrivateSessionDetail>{}), "null"},
      {to_json(PracticeFeedback{false, 2.0 / 3.0, {"a"}, {}, {"b"}, FeedbackSource{"s", "a.md", "H", std::nullopt, true}}),
       R"({"noAnswer":false,"coverage":0.6666666666666666,"covered":["a"],"notMentioned":[],"notInNotes":["b"],"source":{"sourceId":"s","relativePath":"a.md","contextHeader":"H","keptLocal":true}})"},
      {to_json(PracticeFeedback{true, std::nan(""), {}, {}, {}, std::nullopt}),
       R"({"noAnswer":true,"coverage":null,"covered":[],"notMentioned":[],"notInNotes":[],"source":null})"},
      {to_json(FeedbackSource{"s", "a.md", "H", 7, false}),
       R"({"sourceId":"s","relativePath":"a.md","contextHeader":"H","page":7,"keptLocal":false})"},
      {to_json(never), "{" + question_keys + R"(,"attempts":0,"lastCoverage":null,"lastPractisedAtMs":null})"},
      {to_json(twice), "{" + question_keys + R"(,"attempts":2,"lastCoverage":0.5,"lastPractisedAtMs":1700})"},
      {to_json(std::vector<PracticeQuestionDto>{question}), "[{" + question_keys + "}]"},
      {to_json(PracticeQuestionPage{{}, 12}), R"({"questions":[],"total":12})"},
      {to_json(PracticeNotePage{{}, std::nullopt}), R"({"questions":[],"next":null})"},
      {to_json(PracticeNotePage{{}, PracticeCursorDto{"s", "a.md", -3}}),
       R"({"questions":[],"next":{"sourceId":"s","relativePath":"a.md","ordinal":-3}})"},
      {to_json(KeptConversationSummary{"k", 1700000000000, 12}), R"({"id":"k","kept_at_ms":1700000000000,"turns":12})"},
      {to_json(NoteSummary{"n", 5, true, "remember"}), R"({"id":"n","kept_at_ms":5,"pinned":true,"note":"remember"})"},
      {to_json(OriginalPutResult{KeepOutcome::Kept, 0}), R"({"kept":"kept","evicted":0})"},
      {to_json(OriginalPutResult{KeepOutcome::TooLarge, 2}), R"({"kept":"too_large","evicted":2})"},
      {to_json(DeviceKeyInfo{"AbC-_", "ES256", false}), R"({"public_key":"AbC-_","key_alg":"ES256","recovered":false})"},
      {to_json(KeychainPrepareResult{true}), R"({"refused":true})"},
      {to_json(KeychainHeadsUp{true, 2}), R"({"needed":true,"prompts":2})"},
      {to_json(UpdateStatus{}), R"({"status":"unsupported","version":null,"notes":null})"},
      {to_json(UpdateStatus{UpdateState::Available, "0.12.0", std::nullopt}),
       R"({"status":"available","version":"0.12.0","notes":null})"},
      {to_json(UpdateInstallResult{"installed"}), R"({"result":"installed"})"},
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records
