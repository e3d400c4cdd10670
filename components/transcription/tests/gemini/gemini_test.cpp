/*
 * Checks the text exchanged with the transcription service in both directions, without opening a
 * connection. Outgoing, two environment settings, key terms, languages and a resumption handle go
 * into the setup message, and float samples become base64 audio messages. Incoming, each JSON text
 * passes through handle_server_message, which updates a TurnState and returns transcript events
 * plus a go-away flag. The settings are read anew for each setup message, so tests that build one
 * first fix both variables with ScopedEnv; otherwise the caller's environment would change the
 * expected text.
 */
#include "transcription/gemini/gemini.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "../cloud_worker/tier_support.hpp"
#include "base/base64.hpp"

namespace bv::transcription::gemini {
namespace {
namespace BV_UNITY_ID {

using namespace cloud_worker::testing;
using E = TranscriptEvent;
constexpr AudioSource kMic = AudioSource::Mic;

// Sets or clears one variable for a test's length.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may stop being valid when
    // setenv or unsetenv runs.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // A null value removes the variable, which differs from setting it to an empty string.
    value ? ::setenv(name_.c_str(), value, 1) : ::unsetenv(name_.c_str());
  }
  // Guards on the same name can nest, since they are destroyed in reverse order and each puts back
  // what it found. The environment belongs to the whole process, so no other thread may read it
  // while a guard changes it.
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  // An owned string, because the C environment calls need a terminating null that a string_view
  // doesn't promise.
  std::string name_;
  // Empty when the variable was not set before, which tells the destructor to unset it.
  std::optional<std::string> old_;
};

std::string setup_text(const std::vector<std::string>& terms, const std::vector<std::string>& languages,
                       std::optional<std::string> handle = std::nullopt) {
  // The builder takes the handle by reference and clears it; the by-value parameter gives it a
  // local copy to consume.
  auto setup = build_gemini_setup(terms, languages, handle);
  EXPECT_TRUE(setup.has_value());
  // A failed build is already recorded by the EXPECT above, so the empty text merely lets the
  // caller carry on; ASSERT can't be used in a function that returns a value.
  return setup.value_or("");
}

TEST(GeminiSettings, EndOfSpeechAcceptsLowOrHighWithAnOptionalSilence) {
  struct Case {
    const char* value;
    std::optional<EndOfSpeech> want;
  };
  // The silence limits are inclusive: 100 and 2000 pass, 99 and 2001 fail. Spaces are trimmed
  // around the whole value but not beside the colon, the words are case-sensitive, and a plus sign
  // needs digits after it. A number too long for an integer is refused rather than wrapped.
  const Case cases[] = {
      {"high", EndOfSpeech{"END_SENSITIVITY_HIGH", std::nullopt}},
      {" low ", EndOfSpeech{"END_SENSITIVITY_LOW", std::nullopt}},
      {"low:300", EndOfSpeech{"END_SENSITIVITY_LOW", 300}},
      {"high:+100", EndOfSpeech{"END_SENSITIVITY_HIGH", 100}},
      {"high:2000", EndOfSpeech{"END_SENSITIVITY_HIGH", 2000}},
      {"high:99", std::nullopt},   {"high:2001", std::nullopt},  {"high:", std::nullopt},
      {"low: 300", std::nullopt},  {"low:3e2", std::nullopt},    {"HIGH", std::nullopt},
      {"high :300", std::nullopt}, {"medium", std::nullopt},     {"high:+", std::nullopt},
      {"low:99999999999999999999", std::nullopt},              {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_end_of_speech(c.value), c.want) << '"' << c.value << '"';

  // Read from the environment for each setup message.
  ScopedEnv unset(kActivitySetting, nullptr);
  {
    ScopedEnv env(kEndOfSpeechSetting, "low:300");
    EXPECT_NE(setup_text({}, {}).find(
                  R"("automaticActivityDetection":{"disabled":true,"endOfSpeechSensitivity":"END_SENSITIVITY_LOW","silenceDurationMs":300})"),
              std::string::npos);
  }
  {
    ScopedEnv env(kEndOfSpeechSetting, "high");
    // The closing braces right after the sensitivity show that no silenceDurationMs is written
    // when the value has none.
    EXPECT_NE(setup_text({}, {}).find(R"({"disabled":true,"endOfSpeechSensitivity":"END_SENSITIVITY_HIGH"}})"),
              std::string::npos);
  }
  // A silence of 1 is below the minimum, so the whole setting is dropped, sensitivity included,
  // and just the disabled key is left.
  ScopedEnv env(kEndOfSpeechSetting, "high:1");
  EXPECT_NE(setup_text({}, {}).find(R"({"automaticActivityDetection":{"disabled":true}})"), std::string::npos);
}

TEST(GeminiSettings, OnlyTrimmedServerHandsActivityToTheService) {
  // An end-of-speech setting would add keys after "disabled", and the searches below, which
  // include the closing brace, would not match.
  ScopedEnv end(kEndOfSpeechSetting, nullptr);
  struct Case {
    const char* value;
    bool server;
  };
  const Case cases[] = {{" server ", true}, {"server", true}, {"Server", false}, {"on", false}, {nullptr, false}};
  for (const Case& c : cases) {
    ScopedEnv env(kActivitySetting, c.value);
    EXPECT_EQ(server_activity_requested(), c.server) << (c.value ? c.value : "unset");
    // The key is the inverse of the setting: asking for server activity writes disabled as false.
    const std::string want = c.server ? R"({"disabled":false})" : R"({"disabled":true})";
    EXPECT_NE(setup_text({}, {}).find(want), std::string::npos) << (c.value ? c.value : "unset");
  }
}

TEST(GeminiSetup, WritesTheKeysInOrderAndConsumesTheHandle) {
  ScopedEnv activity(kActivitySetting, nullptr);
  ScopedEnv end(kEndOfSpeechSetting, nullptr);
  // Compares the complete text, so key order, spacing and the empty sessionResumption object are
  // all fixed here.
  EXPECT_EQ(setup_text({"Kubernetes"}, {"en-US"}),
            R"({"setup":{"model":"models/gemini-3.5-transcribe-live","generationConfig":{"responseModalities":["TEXT"]},)"
            R"("inputAudioTranscription":{"languageCodes":["en-US"],"customVocabulary":["Kubernetes"],"mode":"VERBATIM"},)"
            R"("realtimeInputConfig":{"automaticActivityDetection":{"disabled":true}},"sessionResumption":{}}})");
  // Empty lists are still written as [] and not left out.
  EXPECT_NE(setup_text({}, {}).find(R"("languageCodes":[],"customVocabulary":[],"mode")"), std::string::npos);
  EXPECT_NE(setup_text({R"(say "hi"\)", "b"}, {"en", "de"})
                .find(R"("languageCodes":["en","de"],"customVocabulary":["say \"hi\"\\","b"])"),
            std::string::npos);

  // A named variable, so that the clearing of the handle can be seen after the call; the quote in
  // it checks escaping.
  std::optional<std::string> handle = "h-\"1";
  auto with = build_gemini_setup({}, {}, handle);
  ASSERT_TRUE(with.has_value());
  EXPECT_TRUE(with->ends_with(R"("sessionResumption":{"handle":"h-\"1"}}})"));
  // Once written into a setup message the handle is gone, so a second setup from the same variable
  // would carry none.
  EXPECT_FALSE(handle.has_value());

  std::optional<std::string> none;
  // The byte 0xff can't occur in UTF-8, and the builder reports this through its result instead of
  // returning a damaged message.
  auto broken = build_gemini_setup({"\xff"}, {}, none);
  EXPECT_FALSE(broken.has_value()) << "a key term that is not UTF-8 cannot be written";
}

TEST(GeminiAudio, MessagesCarryPcm16InBase64) {
  const std::vector<float> samples{0.5F, -0.5F, 1.0F, -1.0F, 2.0F, std::numeric_limits<float>::quiet_NaN()};
  const std::string message = audio_message(samples);
  const std::string head = R"({"realtimeInput":{"audio":{"data":")";
  const std::string tail = R"(","mimeType":"audio/pcm;rate=16000"}}})";
  ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
  auto bytes = base64_decode(message.substr(head.size(), message.size() - head.size() - tail.size()));
  ASSERT_TRUE(bytes.has_value());
  // Little-endian 16-bit values, scaled by 32767 and cut toward zero: 0.5 gives 16383.5, then
  // 16383, or 0x3fff, written ff3f. Likewise -0.5 gives -16383, written 01c0. 2.0 is clamped to
  // the same ff7f as 1.0, and NaN becomes 0.
  EXPECT_EQ(hex_of(std::string(bytes->begin(), bytes->end())), "ff3f01c0ff7f0180ff7f0000");

  // 320 samples are 640 bytes, which take 856 base64 characters; head and tail add 35 and 38,
  // making 929.
  EXPECT_EQ(audio_message(std::vector<float>(320, 0.1F)).size(), 929U);
  EXPECT_EQ(keepalive_message().size(), 4341U);
  // 4268 base64 characters with one padding sign decode to 3200 zero bytes, which is 1600 samples
  // or 100 ms of silence at 16000 Hz.
  EXPECT_EQ(keepalive_message(), head + std::string(4267, 'A') + "=" + tail);
  EXPECT_EQ(kActivityStartMessage.size(), 38U);
  EXPECT_EQ(kActivityEndMessage.size(), 36U);
  EXPECT_EQ(kStreamEndMessage.size(), 41U);
}

// Runs the texts in order through one state; the events of all of them.
std::vector<TranscriptEvent> run_messages(TurnState& state, const std::vector<std::string>& texts,
                                          bool* go_away = nullptr) {
  std::vector<TranscriptEvent> out;
  for (const std::string& text : texts) {
    // The same state goes through every text, so pending words from one message can affect the
    // events of the next.
    ServerMessageOutcome got = handle_server_message(state, kMic, text);
    out.insert(out.end(), got.events.begin(), got.events.end());
    // Overwritten for each message, so the caller ends up with the flag of the last one.
    if (go_away != nullptr) *go_away = got.go_away;
  }
  return out;
}

std::string interim(const std::string& text) {
  return json{{"serverContent", {{"interimInputTranscription", {{"text", text}}}}}}.dump();
}
const std::string kTurnComplete = R"({"serverContent":{"turnComplete":true}})";
const std::string kGoAway = R"({"goAway":{"timeLeft":"10s"}})";

TEST(GeminiServerMessages, TurnsBecomePartialsFinalsAndEndsOfUtterance) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<TranscriptEvent> want;
  };
  const std::string final_there = R"({"serverContent":{"inputTranscription":{"text":"hello there"}}})";
  // An interim text gives a partial and stays pending. Turn complete turns pending text into a
  // final, then ends the utterance; after a final text nothing is pending, so just the end
  // follows. When one message carries both a final text and turn complete, the pending "hello" is
  // made final first, then "hello there", and no end of utterance is expected. A goAway also makes
  // the pending text final, but ignores the content beside it.
  const Case cases[] = {
      {"interims then turn complete",
       {interim("hel"), interim("hello"), kTurnComplete},
       {E::partial(kMic, 0, "hel"), E::partial(kMic, 0, "hello"), E::final_text(kMic, 0, "hello"),
        E::end_of_utterance(kMic)}},
      {"a final text clears the pending text",
       {interim("hel"), final_there, kTurnComplete},
       {E::partial(kMic, 0, "hel"), E::final_text(kMic, 0, "hello there"), E::end_of_utterance(kMic)}},
      {"final and turn complete together",
       {interim("hello"), R"({"serverContent":{"inputTranscription":{"text":"hello there"},"turnComplete":true}})"},
       {E::partial(kMic, 0, "hello"), E::final_text(kMic, 0, "hello"), E::final_text(kMic, 0, "hello there")}},
      {"interim wins over final",
       {R"({"serverContent":{"interimInputTranscription":{"text":"a"},"inputTranscription":{"text":"b"}}})"},
       {E::partial(kMic, 0, "a")}},
      {"no text", {R"({"serverContent":{"inputTranscription":{}}})"}, {}},
      {"no text, turn complete", {R"({"serverContent":{"inputTranscription":{},"turnComplete":true}})"},
       {E::end_of_utterance(kMic)}},
      {"spaces are text", {interim("  ")}, {E::partial(kMic, 0, "  ")}},
      {"turnComplete null acts as false", {R"({"serverContent":{"turnComplete":null}})"}, {}},
      {"none of the keys", {R"({"setupComplete":{}})"}, {}},
      {"goAway drops its content", {interim("hi"), R"({"goAway":{},"serverContent":{"interimInputTranscription":{"text":"x"}}})"},
       {E::partial(kMic, 0, "hi"), E::final_text(kMic, 0, "hi")}},
      // Unreadable messages change nothing: the pending text stays.
      {"turnComplete as text", {interim("p"), R"({"serverContent":{"turnComplete":"true"}})", kTurnComplete},
       {E::partial(kMic, 0, "p"), E::final_text(kMic, 0, "p"), E::end_of_utterance(kMic)}},
      {"not JSON", {"hello", interim("a") + " x", "[1]"}, {}},
      {"a listed key twice", {R"({"serverContent":{"turnComplete":true,"turnComplete":true}})"}, {}},
      {"serverContent twice", {R"({"serverContent":{},"serverContent":{"turnComplete":true}})"}, {}},
      {"text null", {R"({"serverContent":{"inputTranscription":{"text":null}}})"}, {}},
      {"text a number", {R"({"serverContent":{"inputTranscription":{"text":1}}})"}, {}},
      {"content an array", {R"({"serverContent":[]})"}, {}},
      {"unlisted keys ignored", {R"({"x":1,"serverContent":{"y":[],"inputTranscription":{"text":"t","z":2}}})"},
       {E::final_text(kMic, 0, "t")}},
  };
  for (const Case& c : cases) {
    // A new state for each case keeps pending text from leaking into the next one.
    TurnState state;
    EXPECT_EQ(run_messages(state, c.texts), c.want) << c.name;
  }
}

TEST(GeminiServerMessages, OnlyAResumableUpdateWithAHandleReplacesTheHandle) {
  struct Case {
    const char* name;
    std::string update;
    std::optional<std::string> handle;
  };
  // Every case starts from "h1". Replacing it takes a text handle and a resumable that is
  // literally true; anything absent, null or of the wrong type leaves "h1" in place.
  const Case cases[] = {
      {"resumable with a handle", R"({"sessionResumptionUpdate":{"newHandle":"h2","resumable":true}})", "h2"},
      {"not resumable", R"({"sessionResumptionUpdate":{"newHandle":"h2","resumable":false}})", "h1"},
      {"resumable absent", R"({"sessionResumptionUpdate":{"newHandle":"h2"}})", "h1"},
      {"no handle", R"({"sessionResumptionUpdate":{"resumable":true}})", "h1"},
      {"handle null", R"({"sessionResumptionUpdate":{"newHandle":null,"resumable":true}})", "h1"},
      {"resumable null is unreadable", R"({"sessionResumptionUpdate":{"newHandle":"h2","resumable":null}})", "h1"},
      {"resumable as text", R"({"sessionResumptionUpdate":{"newHandle":"h2","resumable":"true"}})", "h1"},
      {"handle a number", R"({"sessionResumptionUpdate":{"newHandle":2,"resumable":true}})", "h1"},
  };
  for (const Case& c : cases) {
    TurnState state{std::nullopt, "h1"};
    (void)run_messages(state, {c.update});
    EXPECT_EQ(state.handle, c.handle) << c.name;
  }
  // The update is taken before the goAway of the same message; an
  // unreadable message is not a goAway.
  TurnState state;
  bool go_away = false;
  (void)run_messages(state, {R"({"goAway":{},"sessionResumptionUpdate":{"newHandle":"h3","resumable":true}})"},
                     &go_away);
  EXPECT_TRUE(go_away);
  EXPECT_EQ(state.handle, "h3");
  (void)run_messages(state, {R"({"goAway":{"timeLeft":5}})"}, &go_away);
  // The flag was true from the previous call, so false shows that this message overwrote it: a
  // numeric timeLeft makes the whole message unreadable.
  EXPECT_FALSE(go_away);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::gemini
