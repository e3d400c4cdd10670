/*
 * Pins the exact JSON text of event payloads: key order, enumeration names, and whether an empty
 * value is written as null or left out. Most tests pair the output of to_json with a literal and
 * pass the table to expect_all, so a moved, added or dropped key is a failure. The null-or-absent
 * choice differs from field to field, which makes these literals the place to look it up. The
 * emission test at the end covers the next step, where emit_event checks a name, serializes the
 * payload and hands both to a sink.
 */
#include <gtest/gtest.h>

#include "table.hpp"

#include <cmath>
#include <limits>

#include "records/events.hpp"

namespace bv::records {
namespace {
namespace BV_UNITY_ID {

using testing::Case;
using testing::expect_all;

TEST(LiveEvents, TranscriptVariants) {
  using P = TranscriptEventPayload;
  // The kind key tells the alternatives apart, and its value need not follow the type's name: a
  // tier change is just "tier". One optional SpeechSpan spreads into two keys, so {100, 480} gives
  // spanStartMicros 100 and spanEndMicros 480, and an empty span writes both as null instead of
  // dropping them. Times are signed, as the -1 shows.
  expect_all({
      {to_json(P{TranscriptInterim{AudioSource::Mic, "hel", 120}}),
       R"({"kind":"interim","source":"mic","text":"hel","tMicros":120})"},
      {to_json(P{TranscriptFinal{AudioSource::Loopback, "hello", 500, SpeechSpan{100, 480}}}),
       R"({"kind":"final","source":"loopback","text":"hello","tMicros":500,"spanStartMicros":100,"spanEndMicros":480})"},
      {to_json(P{TranscriptFinal{AudioSource::Mic, "x", -1, std::nullopt}}),
       R"({"kind":"final","source":"mic","text":"x","tMicros":-1,"spanStartMicros":null,"spanEndMicros":null})"},
      {to_json(P{TranscriptTurn{AudioSource::Loopback}}), R"({"kind":"turn","source":"loopback"})"},
      {to_json(P{TranscriptError{"socket \"closed\""}}), R"({"kind":"error","message":"socket \"closed\""})"},
      {to_json(P{TranscriptTierChange{TranscriptTier::Local, "cloud transcription is switched off"}}),
       R"({"kind":"tier","tier":"local","reason":"cloud transcription is switched off"})"},
      {to_json(P{TranscriptReconnecting{"no tier left"}}), R"({"kind":"reconnecting","reason":"no tier left"})"},
  });
}

TEST(LiveEvents, EndpointsSearchAndCascade) {
  using P = AsrEndpointPayload;
  // The two endpoint alternatives carry a kind, while the retrieval and cascade payloads are
  // single records and start with source. An empty chunk list is still written, as [].
  expect_all({
      {to_json(P{EndOfTurn{AudioSource::Mic, EndpointReason::FixedTimer, 800}}),
       R"({"kind":"end_of_turn","source":"mic","reason":"fixed_timer","eotLatencyMicros":800})"},
      {to_json(P{FinalSettled{AudioSource::Loopback, 1500}}),
       R"({"kind":"final_settled","source":"loopback","finalLatencyMicros":1500})"},
      {to_json(SpeculativeRetrievalPayload{AudioSource::Mic, "what is", {}}),
       R"({"source":"mic","text":"what is","chunkIds":[]})"},
      {to_json(SpeculativeRetrievalPayload{AudioSource::Mic, "q", {"c1", "c2"}}),
       R"({"source":"mic","text":"q","chunkIds":["c1","c2"]})"},
      {to_json(QuestionCascadePayload{AudioSource::Loopback, "why?", QuestionVerdict::Uncertain}),
       R"({"source":"loopback","text":"why?","verdict":"uncertain"})"},
  });
}

TEST(LiveEvents, TriggerPresenceRules) {
  using P = QuestionTriggerPayload;
  // With no earlier question, no related ids and unsure false, the keys repeatOf, relatedIds and
  // unsure are all left out. A receiver has to read their absence as none or false.
  QuestionTriggered first{AudioSource::Mic, "Why Rust?", "why rust", "q-1", std::nullopt, QuestionRelation::New, {},
                          false};
  // Fills what the first one leaves empty, which shows where the extra keys go: repeatOf comes
  // before relation, relatedIds and unsure after it.
  QuestionTriggered repeat{AudioSource::Loopback, "Why Rust again?", "why rust again", "q-2", "q-1",
                           QuestionRelation::Repeat, {"q-1"}, true};
  // duplicateOf follows the same rule and is absent when empty, unlike the transcript span, which
  // is written as null.
  expect_all({
      {to_json(P{first}),
       R"({"kind":"triggered","source":"mic","text":"Why Rust?","normalizedText":"why rust","correlationId":"q-1","relation":"new"})"},
      {to_json(P{repeat}),
       R"({"kind":"triggered","source":"loopback","text":"Why Rust again?","normalizedText":"why rust again","correlationId":"q-2","repeatOf":"q-1","relation":"repeat","relatedIds":["q-1"],"unsure":true})"},
      {to_json(P{QuestionSuppressed{AudioSource::Mic, "ok?", SuppressReason::DirectedAtUser, std::nullopt}}),
       R"({"kind":"suppressed","source":"mic","text":"ok?","reason":"directed_at_user"})"},
      {to_json(P{QuestionSuppressed{AudioSource::Mic, "ok?", SuppressReason::Duplicate, "q-1"}}),
       R"({"kind":"suppressed","source":"mic","text":"ok?","reason":"duplicate","duplicateOf":"q-1"})"},
  });
}

// The report id is the 128-bit number in hexadecimal without leading zeros, a dash, then the
// counter in decimal. 0x00ab with 1 gives "ab-1", zero still gives one digit, and all bits set
// give 32 f's. The counter 12 stays "12" there, where hexadecimal would give "c".
TEST(LiveEvents, InactivityTokenAndUsage) {
  // secondsLeft is dropped when empty, but seconds is always a key: JSON has no NaN, so that value
  // becomes null. A whole double keeps its fraction and is written as 2.0.
  expect_all({
      {to_json(LiveInactivityPayload{InactivityKind::Warning, 30}), R"({"kind":"warning","secondsLeft":30})"},
      {to_json(LiveInactivityPayload{InactivityKind::Active, std::nullopt}), R"({"kind":"active"})"},
      {to_json(LiveInactivityPayload{InactivityKind::End, std::nullopt}), R"({"kind":"end"})"},
      {to_json(CloudTokenRequestPayload{"deepgram"}), R"({"provider":"deepgram"})"},
      {to_json(CloudUsagePayload{"ab-1", 2.0, "openai"}), R"({"reportId":"ab-1","seconds":2.0,"provider":"openai"})"},
      {to_json(CloudUsagePayload{"ab-2", std::nan(""), "openai"}),
       R"({"reportId":"ab-2","seconds":null,"provider":"openai"})"},
      {cloud_usage_report_id(0x00ab, 1), "ab-1"},
      {cloud_usage_report_id(0, 7), "0-7"},
      {cloud_usage_report_id(~static_cast<unsigned __int128>(0), 12), std::string(32, 'f') + "-12"},
  });
}

TEST(OtherEvents, ModelDownloads) {
  // The baseline has its optionals empty and its flags false. totalBytes is written even so, as
  // null, while the other empty or false parts leave no key. The copies below change a few members
  // each, so a difference in their text points at those members.
  ModelDownloadStatus plain{ModelId::AnswerCheck, ModelDownloadState::Waiting, 100, 0, std::nullopt, std::nullopt,
                            false, false, std::nullopt, std::nullopt, false, false};
  // The initializer is positional, so the order of the members matters: 90 is totalBytes, {100, 4}
  // is needBytes and freeBytes, and the two true flags are certRefused and viaOsRoots. The last
  // two flags stay false and write nothing.
  ModelDownloadStatus full{ModelId::MultilingualRerank, ModelDownloadState::Failed, 100, 5, 90,
                           SpaceShortfall{100, 4}, true, true, DownloadFailure::DiskFull, 1'700'000'030'000, false, false};
  ModelDownloadStatus damaged = plain;
  damaged.damaged = true;
  ModelDownloadStatus checking = plain;
  checking.status = ModelDownloadState::Checking;
  // A failure and its retry time appear together here without the space or certificate keys, so
  // those parts are independent of the failed status.
  ModelDownloadStatus offline = plain;
  offline.status = ModelDownloadState::Failed;
  offline.failure = DownloadFailure::Offline;
  offline.retry_at_ms = 60'000;
  ModelDownloadStatus unused = plain;
  unused.not_in_this_version = true;
  // The speech model status is a smaller record, with neither an id nor a totalBytes key. Its
  // initializers may stop early, and the members left out then write no key. Its state without
  // space is spelled "nospace", while the details sit under noSpace.
  expect_all({
      {to_json(unused),
       R"({"id":"answer_check","status":"waiting","sizeBytes":100,"doneBytes":0,"totalBytes":null,"notInThisVersion":true})"},
      {to_json(plain),
       R"({"id":"answer_check","status":"waiting","sizeBytes":100,"doneBytes":0,"totalBytes":null})"},
      {to_json(damaged),
       R"({"id":"answer_check","status":"waiting","sizeBytes":100,"doneBytes":0,"totalBytes":null,"damaged":true})"},
      {to_json(checking),
       R"({"id":"answer_check","status":"checking","sizeBytes":100,"doneBytes":0,"totalBytes":null})"},
      {to_json(full),
       R"({"id":"multilingual_rerank","status":"failed","sizeBytes":100,"doneBytes":5,"totalBytes":90,"noSpace":{"needBytes":100,"freeBytes":4},"certRefused":true,"viaOsRoots":true,"failure":"disk_full","retryAtMs":1700000030000})"},
      {to_json(offline),
       R"({"id":"answer_check","status":"failed","sizeBytes":100,"doneBytes":0,"totalBytes":null,"failure":"offline","retryAtMs":60000})"},
      {to_json(SpeechModelStatus{SpeechModelState::Failed, 10, 0, std::nullopt, DownloadFailure::Checksum}),
       R"({"status":"failed","sizeBytes":10,"doneBytes":0,"failure":"checksum"})"},
      {to_json(SpeechModelStatus{SpeechModelState::NoSpace, 10, 0, SpaceShortfall{10, 1}}),
       R"({"status":"nospace","sizeBytes":10,"doneBytes":0,"noSpace":{"needBytes":10,"freeBytes":1}})"},
      {to_json(SpeechModelStatus{SpeechModelState::Downloading, 10, 3, std::nullopt}),
       R"({"status":"downloading","sizeBytes":10,"doneBytes":3})"},
      {to_json(ModelsNeededPayload{ModelId::RepeatCheck}), R"({"id":"repeat_check"})"},
  });
}

TEST(OtherEvents, SamplersAndFolders) {
  // Two members are set and the rest keep their defaults, so the expected text also pins what a
  // fresh sample says: cpuPercent null, lowRamMode false, and zero quick reloads.
  ResourceSample sample;
  sample.models_resident.embedder = true;
  // The pair is the longest load in milliseconds, then the number of quick reloads. Loads are
  // tracked apart from residence: the reranker has a load time here while its resident flag is
  // false.
  sample.model_loads.reranker = {1250, 2};
  // Empty values in these samples are written as null, as with growthBytesPerHour and the pause
  // reason. 1 << 20 is 1048576, and growth may be negative.
  expect_all({
      {to_json(RssSample{1 << 20, std::nullopt, 2, "8gb"}),
       R"({"rssBytes":1048576,"growthBytesPerHour":null,"state":2,"ramClass":"8gb"})"},
      {to_json(RssSample{5, -1024.5, 0, "32gb_plus"}),
       R"({"rssBytes":5,"growthBytesPerHour":-1024.5,"state":0,"ramClass":"32gb_plus"})"},
      {to_json(MemoryElasticityPayload{2, 1, 900, true}),
       R"({"level":2,"previousLevel":1,"availableBytes":900,"rerankerShed":true})"},
      {to_json(sample),
       R"({"cpuPercent":null,"lowRamMode":false,"modelsResident":{"embedder":true,"reranker":false,"answerCheck":false,"vad":false,"asr":false},"modelLoads":{"embedder":{"longestLoadMs":null,"quickReloads":0},"reranker":{"longestLoadMs":1250,"quickReloads":2},"answerCheck":{"longestLoadMs":null,"quickReloads":0}}})"},
      {to_json(FolderIndexProgress{"s1", 3, 10, 30, 12}),
       R"({"sourceId":"s1","filesDone":3,"filesTotal":10,"percent":30,"secondsLeft":12})"},
      {to_json(FolderIndexPaused{"s1", false, std::nullopt}), R"({"sourceId":"s1","paused":false,"reason":null})"},
      {to_json(FolderIndexPaused{"s1", true, "live_session"}),
       R"({"sourceId":"s1","paused":true,"reason":"live_session"})"},
      {to_json(FolderReindexBatch{40, 900}), R"({"latencyMs":40,"syncLagMs":900})"},
      {to_json(FolderCatchUp{"launch"}), R"({"reason":"launch"})"},
  });
}

// ---- answer context ------------------------------------------------------------------

InstantCard plain_card() {
  // Smallest card used by the tests, which copy it and change the copy. cloud_read is left at its
  // default of false and is still written, while a read_with_cloud of false leaves no key.
  InstantCard c;
  c.chunk_id = "c1";
  c.text = "Answer.";
  c.context_header = "Guide > Intro";
  c.passage = "Answer. More.";
  c.kept_local = true;
  c.relative_path = "guide.md";
  c.source_id = "s1";
  return c;
}

TEST(AnswerContext, CardPresenceAndBridge) {
  InstantCard rich = plain_card();
  rich.cloud_read = true;
  rich.cloud_read_grant_id = "g1";
  rich.page = 4;
  rich.code = CodeSpan{"rust", 10, 20};
  rich.read_with_cloud = true;
  // The bridge is itself a card and is written by the same rules, nested inside the outer one. It
  // needs its own chunk id so the two can be told apart in the text.
  auto bridge = plain_card();
  bridge.chunk_id = "c2";
  // make_shared copies the card, so later changes to the local variable would not reach rich.
  rich.bridge = std::make_shared<const InstantCard>(bridge);
  rich.older_version = "an older copy";
  // These keys lie between chunkId and cloudRead in the output. Both the outer card and its bridge
  // come from plain_card, so the same piece is spliced into the expected text for each.
  const std::string plain_keys =
      R"("text":"Answer.","contextHeader":"Guide > Intro","passage":"Answer. More.","keptLocal":true,"relativePath":"guide.md","sourceId":"s1")";
  expect_all({
      {to_json(plain_card()), R"({"chunkId":"c1",)" + plain_keys + R"(,"cloudRead":false})"},
      {to_json(rich), R"({"chunkId":"c1",)" + plain_keys +
                          R"(,"cloudRead":true,"cloudReadGrantId":"g1","page":4,"code":{"language":"rust","lineStart":10,"lineEnd":20},"readWithCloud":true,"bridge":{"chunkId":"c2",)" +
                          plain_keys + R"(,"cloudRead":false},"olderVersion":"an older copy"})"},
  });
}

TEST(AnswerContext, PayloadWithoutCardAndWithEverything) {
  // Sets three members and leaves the rest alone, so the text pins the defaults, among them source
  // "mic" and answerPath "instant_only". Empty lists are written as [] and a lacking card as null,
  // but searchedAs, askedAs and relatedQuestions are left out.
  LiveAnswerContextPayload empty;
  empty.normalized_text = "why";
  empty.correlation_id = "q-1";
  // Infinity has no JSON form either and comes out as null, like NaN in the usage report.
  empty.retrieval_confidence = std::numeric_limits<double>::infinity();
  expect_all({
      {to_json(empty),
       R"({"source":"mic","normalizedText":"why","correlationId":"q-1","evidence":[],"matchBands":[],"candidateKeyterms":[],"retrievedTitles":[],"needsRepair":false,"instantCard":null,"closestOnly":false,"closestOnlyInPrivate":false,"answerPath":"instant_only","reasoningHeavy":false,"retrievalConfidence":null,"retrievalConfidenceMarginal":false,"latencyMarks":{"t2Final":0,"t3CascadeResolved":0,"t3TriggerResolved":0,"t4RetrievalStarted":0,"t5RetrievalAndRouteDone":0}})"},
  });

  // Starts from the payload above, so the normalized text and correlation id carry over. The
  // infinite confidence must be replaced below for a number to appear.
  LiveAnswerContextPayload full = empty;
  full.source = AudioSource::Loopback;
  full.searched_as = "why rust";
  full.asked_as = "why do you use rust";
  EvidencePassage ev;
  ev.chunk_id = "c1";
  ev.text = "t";
  ev.context_header = "h";
  ev.origin = "local_folder";
  ev.source_id = "s1";
  ev.grant_id = "g1";
  ev.relative_path = "a.rs";
  ev.page = 2;
  ev.code = CodeSpan{"rust", 1, 2};
  ev.read_with_cloud = true;
  full.evidence = {ev};
  // The numbers select bands: 0 gives "strong", 1 "good" and 2 "weak", and the order of the input
  // is kept.
  full.match_bands = match_bands_from({{"c1", 0}, {"c2", 1}, {"c3", 2}});
  full.candidate_keyterms = {"Rust"};
  full.retrieved_titles = {"a.rs"};
  full.needs_repair = true;
  full.instant_card = plain_card();
  full.related_questions = {{"What about Go?", "b.go", false}};
  full.answer_path = AnswerPath::KeptLocalOnly;
  full.retrieval_confidence = 0.5;
  // Positional again, in the order of the t2 to t5 keys, with distinct values so that a swapped
  // pair would show.
  full.latency_marks = {1, 2, 3, 4, 5};
  std::string text = to_json(full);
  // The card's text comes from to_json itself, so this comparison checks where the card sits and
  // leaves its contents to the card test above.
  EXPECT_EQ(text,
            R"({"source":"loopback","normalizedText":"why","searchedAs":"why rust","askedAs":"why do you use rust","correlationId":"q-1",)"
            R"("evidence":[{"chunkId":"c1","text":"t","contextHeader":"h","origin":"local_folder","sourceId":"s1","grantId":"g1","relativePath":"a.rs","page":2,"code":{"language":"rust","lineStart":1,"lineEnd":2},"readWithCloud":true}],)"
            R"("matchBands":[{"chunkId":"c1","band":"strong"},{"chunkId":"c2","band":"good"},{"chunkId":"c3","band":"weak"}],)"
            R"("candidateKeyterms":["Rust"],"retrievedTitles":["a.rs"],"needsRepair":true,"instantCard":)" +
                to_json(plain_card()) +
                R"(,"closestOnly":false,"relatedQuestions":[{"text":"What about Go?","relativePath":"b.go","mayLeave":false}],)"
                R"("closestOnlyInPrivate":false,"answerPath":"kept_local_only","reasoningHeavy":false,"retrievalConfidence":0.5,"retrievalConfidenceMarginal":false,)"
                R"("latencyMarks":{"t2Final":1,"t3CascadeResolved":2,"t3TriggerResolved":3,"t4RetrievalStarted":4,"t5RetrievalAndRouteDone":5}})");
  // The text is valid JSON.
  EXPECT_TRUE(parse_document(text));
}

TEST(Enumerations, WireNamesByDiscriminant) {
  expect_all({
      {to_json(static_cast<SuppressReason>(5)), R"("directed_at_user")"},
      {to_json(static_cast<ModelDownloadState>(2)), R"("waiting")"},
      {to_json(SpeechModelState::NoSpace), R"("nospace")"},
      {to_json(LoopbackHealth::SuspectSilent), R"("suspect_silent")"},
      {to_json(PermissionState::NotRequired), R"("not_required")"},
      {to_json(KeepOutcome::NoSecureStore), R"("no_secure_store")"},
      {to_json(QuestionRelation::FollowsUp), R"("follows_up")"},
      {to_json(EndpointReason::ProviderSignal), R"("provider_signal")"},
      {to_json(AnswerPath::InstantThenRefine), R"("instant_then_refine")"},
      {to_json(std::optional<LiveStartBand>{}), "null"},
      {to_json(CaptureStatus::StreamError), R"("stream_error")"},
      {to_json(CaptureStatus::NoSoundServer), R"("no_sound_server")"},
      {to_json(DiskEncryptionStatus::Unknown), R"("unknown")"},
  });
  // Adding or removing a name changes these counts, so the table can't grow or shrink unnoticed.
  EXPECT_EQ(WireNames<SuppressReason>::names.size(), 8u);
  EXPECT_EQ(WireNames<ModelId>::names.size(), 5u);
}

// Keeps what it is given so a test can inspect it after the calls.
class RecordingSink : public EventSink {
 public:
  // The name is copied because a string_view doesn't own its characters and may outlive them; the
  // payload arrives by value and can be moved. It reports success for whatever it gets, so a
  // failed emit_event in the test below comes from a check made before delivery.
  Result<void> deliver(std::string_view name, EventTarget target, std::string payload) override {
    sent.push_back({std::string(name), target, std::move(payload)});
    return {};
  }
  struct Sent {
    std::string name;
    EventTarget target;
    std::string payload;
  };
  std::vector<Sent> sent;
};

TEST(Emission, NamesTargetsAndPayloads) {
  RecordingSink sink;
  // The calls name no window, yet the recorded targets differ with the event: main, compact or all
  // windows. The string payload arrives as JSON, with its quotes, and a null Json as the text
  // null.
  ASSERT_TRUE(emit_event(sink, event::kLiveShortcut, std::string("answer")));
  ASSERT_TRUE(emit_event(sink, event::kLiveCompactClickThrough, true));
  ASSERT_TRUE(emit_event(sink, event::kTrayEndSession, Json(nullptr)));
  ASSERT_TRUE(emit_event(sink, event::kFolderCatchUp, FolderCatchUp{"wake"}));
  // A name with a space and an empty name are refused before the sink sees them, which is why the
  // count below stays at four.
  EXPECT_FALSE(emit_event(sink, "bad name", FolderCatchUp{"wake"}));
  EXPECT_FALSE(emit_event(sink, "", FolderCatchUp{"wake"}));
  // Has to stop the test on a mismatch, since the lines below index the first four entries.
  ASSERT_EQ(sink.sent.size(), 4u);
  EXPECT_EQ(sink.sent[0].payload, R"("answer")");
  EXPECT_EQ(sink.sent[0].target, EventTarget::MainWindow);
  EXPECT_EQ(sink.sent[1].payload, "true");
  EXPECT_EQ(sink.sent[1].target, EventTarget::CompactWindow);
  EXPECT_EQ(sink.sent[2].payload, "null");
  EXPECT_EQ(sink.sent[2].target, EventTarget::AllWindows);
  EXPECT_EQ(sink.sent[3].payload, R"({"reason":"wake"})");
  // Colon, hyphen, slash and underscore are allowed in a name; a dot is not.
  EXPECT_TRUE(is_valid_event_name("speech-model:progress"));
  EXPECT_TRUE(is_valid_event_name("a/b_c"));
  EXPECT_FALSE(is_valid_event_name("a.b"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::records
