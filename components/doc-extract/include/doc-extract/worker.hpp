#pragma once
// The extraction worker: every job runs in a helper program of its own, so a
// job that overruns is killed (its CPU and memory come back at once) and a
// fault inside a parser ends only that child.
//
// The parent starts the helper with posix_spawn (argv only, no shell), in its
// own process group, with only its socket open besides /dev/null on 0-2, under
// an address-space and a data limit, no core dumps and a CPU-time backstop. It
// sends one request (job name, parameters, input bytes), reads one reply of
// the size its caller allows and reaps the child; at the time limit it kills
// the group and reaps it.
//
// The job's time limit counts from the child's first byte, which it writes
// once it is running; the request is sent after it. Loading the helper and
// its shared libraries takes a few hundredths of a second at rest but seconds
// on a machine busy with a build, and belongs to this program, not to the
// file. The start, and the exit after a whole reply, have a bound of their
// own, so a child that hangs there is killed too.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"

namespace bv::doc_extract {

// The helper program's file name; by default it sits beside the running binary.
inline constexpr std::string_view kWorkerProgramName = "brisvander-extract";
// The child's address-space limit (not applied in sanitizer builds, whose
// shadow memory needs far more address space).
inline constexpr std::uint64_t kWorkerAddressSpaceLimit = 1ULL << 30;
// The child's data limit (its heap and private mappings), which the kernel
// keeps whatever a file declares. The heaviest real documents the limits
// admit need about 100 MiB (a linearized 47 MB scanned report, read from its
// rewrite: the file and the rewrite; a 40-megapixel page image 78 MiB; a
// scan's 40-megapixel lossless colour picture 116 MiB, held once), and a
// file of 50 MiB giving the 50 MiB of text the cap allows would hold the file,
// a rewrite, the text and its reply, about 200 MiB; a hostile file is held to
// 64 MiB beside that. Not applied in sanitizer builds either.
inline constexpr std::uint64_t kWorkerDataLimit = 384ULL << 20;
// The largest reply the parent reads: 50 MiB of text with its marks fits
// with room to spare.
inline constexpr std::uint64_t kWorkerMaxReplyBytes = 512ULL << 20;
// Beside what a job's answer holds, its reply may carry the status, the
// fixed fields of its wire form or an error with its message.
inline constexpr std::uint64_t kWorkerReplySlack = 64ULL << 10;
// The child's exit codes when it gives no reply.
inline constexpr int kWorkerBadRequestExit = 64;
inline constexpr int kWorkerReplyFailedExit = 65;
inline constexpr int kWorkerJobFaultExit = 70;
// The job needed more memory than the data limit gives.
inline constexpr int kWorkerMemoryLimitExit = 71;

// How long the helper may take to start (until its first byte) and to exit
// after its whole reply, apart from the job's own limit.
inline constexpr std::chrono::seconds kWorkerStartLimit{30};
inline constexpr std::chrono::seconds kWorkerExitLimit{30};

struct WorkerSettings {
  std::filesystem::path program;  // the helper program
  bool keep_stderr = false;       // let the child write to our standard error (tests)
  std::chrono::nanoseconds start_limit = kWorkerStartLimit;
  std::chrono::nanoseconds exit_limit = kWorkerExitLimit;
  std::uint64_t data_limit = kWorkerDataLimit;
};

// The helper beside the running binary.
std::filesystem::path default_worker_program();
// The process-wide settings used by the extraction entry points.
void set_worker_settings(WorkerSettings settings);
WorkerSettings worker_settings();

// Whether this build applies the address-space limit.
bool worker_address_space_limited();

enum class ChildEndKind : std::uint8_t {
  NotStarted,      // refused before a child existed (byte limit)
  Exited,          // code holds the exit status
  Signaled,        // code holds the signal
  KilledAtLimit,   // the parent killed it at the time limit
  KilledByParent,  // for a reply too large or malformed, or limits that could not be set
};

struct ChildEnd {
  ChildEndKind kind = ChildEndKind::NotStarted;
  int code = 0;
  pid_t pid = 0;
  // The CPU time (user and system) the child used, from its reaping.
  std::chrono::microseconds cpu{0};
  // For a child killed at the limit, how long its threads had waited on a
  // run queue since the limit began, read just before the kill (zero
  // otherwise, or where the kernel does not say): a child that wanted a CPU
  // and did not get one was starved, while one that slept, blocked on a lock
  // or waited on I/O was not.
  std::chrono::microseconds run_delay{0};
};

struct WorkerRun {
  std::expected<std::string, ExtractError> reply;  // the job's payload or its error
  ChildEnd end;
};

// Runs one job in a child; the byte limit is checked before anything starts.
// A child that dies by a signal, exits without a reply or answers malformed
// gives Parse with kWorkerFaultMessage; one that ran out of its data limit
// gives MemoryLimit; a reply longer than `max_reply` is refused from its
// header, as Parse with kReplyPastBoundsMessage, before any of it is held.
WorkerRun run_worker_job(const WorkerSettings& settings, std::string_view job, std::string_view params,
                         std::span<const std::uint8_t> input, const ExtractLimits& limits,
                         std::uint64_t max_reply = kWorkerMaxReplyBytes);

// The child side. A job takes its parameters and the input (which it may
// release early) and gives its payload or an extraction error.
using WorkerJobFn = std::expected<std::string, ExtractError> (*)(std::string_view params,
                                                                 std::vector<std::uint8_t> input);
struct WorkerJob {
  std::string_view name;
  WorkerJobFn run;
};

// The jobs of the shipped helper: "extract" (parameters: the extension), and
// the PDF scan plan and picture jobs (see pdf_scan.hpp), and the page-image
// jobs (see page_image.hpp).
std::span<const WorkerJob> production_jobs();

// The helper's main: writes its first byte to descriptor 3, reads one
// request from it, runs the job and writes the reply. Returns the exit status.
int worker_main(std::span<const WorkerJob> jobs);

// The payload of the "extract" job. Decoding checks the counts against
// `bounds` before it builds anything, and each mark against the text as it
// goes (in order, inside it, its label fitting the text it labels); the text
// it gives is the payload's own buffer.
std::string encode_extracted_text(const ExtractedText& extracted);
std::expected<ExtractedText, ExtractError> decode_extracted_text(std::string payload,
                                                                 const ExtractBounds& bounds = extract_bounds(UINT64_MAX, ""));

}  // namespace bv::doc_extract
