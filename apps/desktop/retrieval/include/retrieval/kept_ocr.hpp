#pragma once
// The kept-OCR commands' bodies: the hidden reader window asks for the next
// scanned file, fetches, prepares and analyses its page images, and hands
// back what its engine read; a second road reads hard pages with a cloud
// model; a last command turns a folder's cloud reading on or off.
//
// Each body runs its argument checks first, so a refused request reads no
// file and loads no model, then its work, which blocks (store, files,
// decoding, embedding): the command table runs the bodies on the blocking
// pool. Refusals and failures come back as error texts.
//
// Also the reader window's shared state, OcrWindow: the marker of the
// version that last asked for work and the reader's last activity.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "dispatch/dispatch.hpp"
#include "records/args.hpp"
#include "records/command_args.hpp"
#include "records/results.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

// ---- the reader window's shared state ----

inline constexpr std::string_view kOcrMarkerFileName = "ocr-checked-version";
// A reading that fails to store this many times in a row is taken off the queue.
inline constexpr std::uint32_t kOcrFinishAttempts = 3;

struct OcrWindow {
  // marker: the data folder's "ocr-checked-version"; version: the running
  // program's version text.
  OcrWindow(std::filesystem::path marker, std::string version, const Clock& clock = system_clock());
  OcrWindow(const OcrWindow&) = delete;
  OcrWindow& operator=(const OcrWindow&) = delete;

  const std::filesystem::path marker;
  const std::string version;
  const Clock& clock;
  // Serialises the decisions to open or close the reader window.
  std::mutex open_lock;
  Guarded<std::optional<Instant>> last_activity{"reader activity"};
  // Failed stores of one reading (source, path, hash) in a row.
  Guarded<std::map<std::tuple<std::string, std::string, std::string>, std::uint32_t>> failed_finishes{
      "reader finish failures"};
};

// Stamps the reader's last activity with the clock's now.
void record_reader_activity(OcrWindow& window);
std::optional<Instant> reader_last_activity(OcrWindow& window);
void forget_reader_activity(OcrWindow& window);
// Whether the small text file at `path` does not hold `text`: true when it
// cannot be read (missing, a folder, no permission, over 1 MiB) or is not
// UTF-8, or when its text, trimmed of Unicode White_Space at both ends,
// differs byte for byte. The given text is compared as it stands.
bool file_text_differs(const std::filesystem::path& path, std::string_view text);
// file_text_differs over the marker.
bool ocr_version_unchecked(const OcrWindow& window, std::string_view version);
// Writes the version into the marker when it is unchecked; a failed write is ignored.
void mark_ocr_checked_version(const OcrWindow& window, std::string_view version);
// "{major}.{minor}.{patch}", then "-{pre}" and "+{build}" when present.
std::string ocr_version_text(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                             std::string_view pre_release = {}, std::string_view build = {});

// ---- argument checks ----

inline constexpr std::string_view kRawBodyText = "expected the page image as raw bytes";
inline constexpr std::string_view kHeldForLiveSessionText = "held: live_session";
inline constexpr std::uint64_t kOcrResultMaxTextBytes = 33'554'432;

// The request's raw body; none (the call sent JSON) is refused.
Result<dispatch::Bytes> raw_request_bytes(std::optional<dispatch::RawRequest>& request);
// "x-strip-lines" present, visible ASCII and exactly "1".
bool strip_lines_header(const dispatch::Headers& headers);
// "x-quarter-turns": present, visible ASCII, an optional "+" and digits of a
// value 0 to 3; else "x-quarter-turns must be 0-3".
Result<std::uint32_t> quarter_turns_header(const dispatch::Headers& headers);
// The engine's result checks, then at most 32 MiB of page text over all pages.
Result<void> check_cloud_finish_text(const records::CloudFinishArg& result);

// ---- the commands ----

// Null during a live session or on a low battery; writes the marker after
// every successful take.
Result<std::optional<records::OcrNextFile>> kept_ocr_next(const AppHandle& app, RetrievalState& state,
                                                          OcrWindow& window, std::string_view engine);
Result<dispatch::Bytes> kept_ocr_page_image(RetrievalState& state, OcrWindow& window,
                                            const records::KeptImageArgs& args);
// A PGM, or empty bytes when the image cannot be prepared.
Result<dispatch::Bytes> kept_ocr_prepared_page(OcrWindow& window, std::optional<dispatch::RawRequest> request);
Result<bool> kept_ocr_page_layout(OcrWindow& window, std::optional<dispatch::RawRequest> request);
// "indexed", "no_text" or "stale".
Result<std::string> kept_ocr_finish(const AppHandle& app, RetrievalState& state, OcrWindow& window,
                                    const records::OcrFinishArg& result);

// The cloud road is held ("held: live_session") while a live session runs.
Result<std::optional<records::OcrPlan>> kept_cloud_plan(const AppHandle& app, RetrievalState& state,
                                                        std::string_view source_id, std::string_view relative_path);
Result<dispatch::Bytes> kept_cloud_file(const AppHandle& app, RetrievalState& state, const records::OcrFileArg& file);
// PNG or JPEG bytes.
Result<dispatch::Bytes> kept_cloud_image(const AppHandle& app, RetrievalState& state,
                                         const records::KeptImageArgs& args);
Result<std::string> kept_cloud_finish(const AppHandle& app, RetrievalState& state,
                                      const records::CloudFinishArg& result);

// Whether the folder's setting changed; turning it on needs a consent of the
// signed-in account.
Result<bool> folder_set_cloud_reading(RetrievalState& state, std::string_view source_id, bool on);

}  // namespace bv::retrieval
