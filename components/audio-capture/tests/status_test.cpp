/*
 * Pins how capture failures become status codes. Error text is classified by the phrases in it,
 * status_rule combines that result with the state of the stream, and capture_error_callback sets
 * the stream error value while printing a line to stderr. The value the callback stores is a
 * separate small code: status_rule turns a stored 1 into status 4 and a stored 2 into status 5.
 * Most checks are tables, so a new phrase or error kind is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "audio-capture/status.hpp"

namespace bv::audio_capture {
namespace {
namespace BV_UNITY_ID {

namespace ad = bv::audio_device;

TEST(ClassifyCaptureError, Table) {
  struct Case {
    std::string_view text;
    CaptureStatus want;
  };
  // Some rows match more than one phrase and so fix the precedence: "device in use; not available"
  // must give 2, not 4, so the busy phrases win over the disconnected ones. Matching ignores case
  // for ASCII letters only. Because the whole text is searched, a device name can decide the
  // result: "Busy Mic" turns an invalid-argument failure into 2, while the same kind of failure on
  // "Mic" falls through to 3.
  const std::vector<Case> cases = {
      {"no device available", 1},
      {"NO SOUND SERVER", 6},
      {"No Sound sErver", 6},
      {"no sound s\xC3\x89rver", 3},  // a non-ASCII letter does not fold
      {"device in use; not available", 2},
      {"failed to build stream on X: The requested device is temporarily busy. Another application or stream may be "
       "using it.",
       2},
      {"error 0x8889000A", 2},
      {"held in EXCLUSIVE mode", 2},
      {"!hog mode", 2},
      {"code 560492391", 2},
      {"the device is no longer available", 4},
      {"failed to build stream on USB: The requested audio device is not available. It may have been disconnected.",
       4},
      {"Device not found", 4},
      {"failed to play stream on Busy Mic: Invalid input or argument.", 2},  // the name is part of the text
      {"failed to build stream on Mic: Invalid input or argument.", 3},
      {"", 3},
      // A chosen device that is gone: its open waits for it.
      {"Built-in Audio Analog Stereo is not available; waiting for it to come back", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_capture_error(c.text), c.want) << c.text;
  }
}

TEST(StatusRule, Table) {
  struct Case {
    bool open;
    std::uint8_t stream_error;
    // Holds the text of a failed open, or nothing; it is text rather than a code, so status_rule
    // has to classify it.
    std::optional<std::string> last_error;
    CaptureStatus want;
  };
  // The open flag picks which input counts. While open, the stream error decides and an old
  // last_error is ignored, so "no device available" still gives 0. While closed, the stream error
  // is ignored and the text decides: stream error 2 with "no device available" gives 1, and no
  // text gives 0.
  const std::vector<Case> cases = {
      {true, 0, std::nullopt, 0},          {true, 1, std::nullopt, 4},
      {true, 2, std::nullopt, 5},          {true, 0, "no device available", 0},
      {false, 2, "no device available", 1}, {false, 0, "busy", 2},
      {false, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(status_rule(c.open, c.stream_error, c.last_error), c.want);
}

// The tables above write statuses as bare numbers; these texts fix what the numbers mean, so
// renumbering a status has to change both.
TEST(StatusText, Codes) {
  EXPECT_EQ(status_text(0), "none");
  EXPECT_EQ(status_text(1), "no_device");
  EXPECT_EQ(status_text(2), "busy");
  EXPECT_EQ(status_text(3), "open_failed");
  EXPECT_EQ(status_text(4), "disconnected");
  EXPECT_EQ(status_text(5), "stream_error");
  EXPECT_EQ(status_text(6), "no_sound_server");
  EXPECT_EQ(source_name(CaptureSource::Mic), "Mic");
  EXPECT_EQ(source_name(CaptureSource::Loopback), "Loopback");
}

TEST(CaptureErrorCallback, PrintsAndMarksByKind) {
  struct Case {
    const char* name;
    // Matters for the underrun kind: it is silent until data has arrived. The lost server row has
    // no data yet and still prints and marks.
    bool data_seen;
    std::vector<ad::DeviceError> errors;
    std::string lines;
    std::uint8_t stream_error;
  };
  // An underrun leaves the stream error at 0 even when it prints. The other kinds store a value,
  // and the latest one wins: device not available stores 1, then a backend error overwrites it
  // with 2. An error built without a message prints the standard text of its kind.
  const std::vector<Case> cases = {
      {"overrun before data is silent", false, {ad::device_error(ad::ErrorKind::BufferUnderrun)}, "", 0},
      {"overrun after data prints only",
       true,
       {ad::device_error(ad::ErrorKind::BufferUnderrun)},
       "[Mic] stream error: A buffer underrun or overrun occurred.\n",
       0},
      {"device gone",
       true,
       {ad::device_error(ad::ErrorKind::DeviceNotAvailable, "Device disconnected")},
       "[Mic] stream error: Device disconnected\n",
       1},
      {"lost server",
       false,
       {ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected")},
       "[Mic] stream error: PulseAudio disconnected\n",
       2},
      {"not moved back",
       true,
       {ad::device_error(ad::ErrorKind::DeviceChanged, "the sound server did not move the stream back to mic")},
       "[Mic] stream error: the sound server did not move the stream back to mic\n",
       3},
      {"later error replaces earlier",
       true,
       {ad::device_error(ad::ErrorKind::DeviceNotAvailable), ad::device_error(ad::ErrorKind::BackendError)},
       "[Mic] stream error: The requested audio device is not available. It may have been disconnected.\n"
       "[Mic] stream error: The audio backend returned an unclassified error.\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> seen{c.data_seen};
    // Starts at 0 for each row, so a row that expects 0 proves that the callback stored no error.
    std::atomic<std::uint8_t> stream_error{0};
    ::testing::internal::CaptureStderr();
    // All errors of a row go through one stderr capture and share one stream error, so the
    // expected text is their lines joined in order.
    for (const auto& e : c.errors) capture_error_callback(CaptureSource::Mic, seen, stream_error, e);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_EQ(stream_error.load(), c.stream_error);
  }
}

// The table above uses the Mic source throughout; here the prefix has to follow the source passed
// in.
TEST(CaptureErrorCallback, NamesLoopback) {
  std::atomic<bool> seen{true};
  std::atomic<std::uint8_t> stream_error{0};
  ::testing::internal::CaptureStderr();
  capture_error_callback(CaptureSource::Loopback, seen, stream_error, ad::device_error(ad::ErrorKind::Other));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Loopback] stream error: An error occurred.\n");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::audio_capture
