#pragma once
// The front door of document text extraction: the shared result and error
// types, the extension tables, the dispatch from a file kind to its extractor,
// the limited entry points (each job runs in a worker process, see worker.hpp),
// page splitting and session files.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::doc_extract {

struct ExtractLimits {
  std::uint64_t max_bytes = 0;  // a buffer of exactly this size is accepted
  std::chrono::nanoseconds timeout{0};  // the job's, from when its worker is running (worker.hpp)
};

// 50 MiB and 10 s: the index pass and the OCR queue.
inline constexpr std::uint64_t kIndexMaxBytes = 52'428'800;
inline constexpr std::chrono::seconds kIndexTimeout{10};
// Session files: 5 MiB and 15 s.
inline constexpr std::uint64_t kSessionFileMaxBytes = 5'242'880;
inline constexpr std::chrono::seconds kSessionFileTimeout{15};

struct SectionMark {
  std::string label;
  std::uint64_t offset = 0;  // byte offset into the text, on a character boundary
  bool operator==(const SectionMark&) const = default;
};

struct ExtractedText {
  std::string text;
  std::vector<SectionMark> marks;
};

struct ExtractError {
  // MemoryLimit: the reader needed more memory than the helper is given.
  enum class Kind : std::uint8_t { TooLarge, Timeout, NoTextLayer, Encrypted, Parse, Unsupported, MemoryLimit };

  Kind kind = Kind::Parse;
  std::uint64_t bytes = 0;             // TooLarge
  std::uint64_t limit = 0;             // TooLarge
  std::chrono::nanoseconds timeout{};  // Timeout
  std::string message;                 // Parse: the message; Unsupported: the lower-cased extension

  static ExtractError too_large(std::uint64_t bytes, std::uint64_t limit);
  static ExtractError timed_out(std::chrono::nanoseconds limit);
  static ExtractError no_text_layer();
  static ExtractError encrypted();
  static ExtractError parse(std::string message);
  static ExtractError unsupported(std::string extension);
  static ExtractError memory_limit();

  // The text callers store or show.
  std::string display() const;
  bool operator==(const ExtractError&) const = default;
};

// The fault text of a worker that died, answered nothing or answered garbage.
inline constexpr std::string_view kWorkerFaultMessage = "extractor thread panicked";
// The text of a worker's answer that is larger than the file could give.
inline constexpr std::string_view kReplyPastBoundsMessage = "the extractor answered more than the file holds";

// A mark's label is at most kMaxLabelBytes long, and at most
// kLabelFrameBytes longer than the text it labels (from its offset to the
// next mark's, or to the end of the text): the label's words and number fit
// the frame, and a heading's text or a sheet's name in it is cut at a
// character's end. So a reply's labels are bounded by the text it carries,
// whatever a file names and however often.
inline constexpr std::uint64_t kMaxLabelBytes = 256;
inline constexpr std::uint64_t kLabelFrameBytes = 64;
// The longest label a mark may carry over `labelled_bytes` of text.
std::uint64_t label_allowance(std::uint64_t labelled_bytes);
// `head`, `name` and `tail`, the name cut at a character's end so the label
// is no longer than `allowance` (the whole cut so when head and tail alone
// are longer).
std::string mark_label(std::string_view head, std::string_view name, std::string_view tail,
                       std::uint64_t allowance = kMaxLabelBytes);
// Cuts each label at a character's end to the allowance of the text it
// labels; the marks are in text order.
void fit_labels(ExtractedText& extracted);

// An error's message (a reader's, or one naming a part or a sheet of the
// file) is cut to this many bytes at a character's end.
inline constexpr std::uint64_t kMaxErrorMessageBytes = 1024;

// What an extraction of a file of `input_bytes` with `extension` can give:
// its text up to the cap on extracted text (50 MiB); marks up to one per 8
// bytes of the file (4096 at least), or for a sheet (CSV, XLSX), whose rows
// are marks of their own, one per 5 bytes of the text given (a record is at
// least "h: v\n"); labels within the allowance of the text they label.
struct ExtractBounds {
  std::uint64_t text = 0;
  std::uint64_t marks = 0;
  std::uint64_t text_bytes_per_mark = 0;  // 0: marks are not counted by the text
  std::uint64_t reply = 0;  // the payload of all of them on the wire
};
inline constexpr std::uint64_t kExtractedTextMaxBytes = 52'428'800;
ExtractBounds extract_bounds(std::uint64_t input_bytes, std::string_view extension);
// The marks a reply of `text_bytes` of text may carry within `bounds`.
std::uint64_t marks_allowed(const ExtractBounds& bounds, std::uint64_t text_bytes);

using ExtractResult = std::expected<ExtractedText, ExtractError>;
using Extractor = ExtractResult (*)(std::span<const std::uint8_t> bytes);

// "10s", "1.5s", "250ms", "1.5µs", "40ns".
std::string compact_duration(std::chrono::nanoseconds d);

// Extensions are compared after ASCII lower-casing; empty is false for both.
bool is_extractable_extension(std::string_view extension);
bool is_image_extension(std::string_view extension);

// The extractor of a lower-cased extension, or none.
Extractor extractor_for(std::string_view lower_extension);

// Runs the extractor of an extension in this process, with no limits: what
// the worker does for one job, and what unit tests call.
ExtractResult extract_in_process(std::span<const std::uint8_t> bytes, std::string_view extension);

// The limited entry points. Each extraction runs in a worker process that is
// killed at the time limit.
ExtractResult extract_path(const std::filesystem::path& path, const ExtractLimits& limits);
ExtractResult extract_bytes_with_limits(std::vector<std::uint8_t> bytes, std::string_view extension,
                                        const ExtractLimits& limits);

// Page texts from the "page N" marks; never empty.
std::vector<std::string_view> pages_from_breaks(const ExtractedText& extracted);

struct SessionFileText {
  std::string text;
  std::optional<std::uint32_t> pages_total;
  std::optional<std::uint32_t> pages_used;
};

enum class SessionFileError : std::uint8_t {
  UnsupportedType,
  OldWordFormat,
  TooLarge,
  ScannedPdf,
  ReadTimeout,
  Unreadable,
  Empty,
};

// The error code the front end reads ("session_files.unsupported_type", ...).
std::string_view session_file_error_code(SessionFileError e);

// A file the user hands over for one session (a CV, a job description).
std::expected<SessionFileText, SessionFileError> extract_session_file(std::vector<std::uint8_t> bytes,
                                                                      std::string_view file_name);

// How many pages of a PDF session file are kept.
inline constexpr std::size_t kSessionFileMaxPages = 10;

}  // namespace bv::doc_extract
