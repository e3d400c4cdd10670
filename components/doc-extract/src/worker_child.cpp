// The child side of the extraction worker and the jobs of the shipped helper.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "doc-extract/text.hpp"
#include "doc-extract/worker.hpp"
#include "page_image_jobs.hpp"
#include "pdf_jobs.hpp"
#include "refused_allocation.hpp"
#include "wire.hpp"

namespace bv::doc_extract {

namespace {

constexpr int kRequestFd = 3;

// Set by the first allocation the data limit refused. The readers catch what
// they meet inside (the object reader turns it into a message of its own), so
// their answer after it is not the file's.
std::atomic<bool> allocation_refused{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

void refuse_new() {
  note_allocation_refused();
  throw std::bad_alloc();
}

// A refusal can end the job without reaching the catch below: a bad_alloc in
// a noexcept function or in a thread of a reader ends in std::terminate, and C
// code (poppler's allocator) aborts. Past the limit either is the file's size,
// not a fault.
std::terminate_handler default_terminate = nullptr;

[[noreturn]] void terminate_past_limit() {
  if (allocation_was_refused()) ::_exit(kWorkerMemoryLimitExit);
  default_terminate();
  std::abort();
}

void abort_past_limit(int) {
  if (allocation_was_refused()) ::_exit(kWorkerMemoryLimitExit);
  // Once more with the default action (the handler was reset), so the child
  // still ends by the signal; it is delivered when this handler returns.
  ::raise(SIGABRT);
}

void watch_for_refusals() {
  std::set_new_handler(&refuse_new);
  default_terminate = std::set_terminate(&terminate_past_limit);
  struct sigaction action {};
  action.sa_handler = &abort_past_limit;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

constexpr std::uint64_t kMaxJobName = 256;
constexpr std::uint64_t kMaxParams = 1 << 20;

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool read_u64(int fd, std::uint64_t& v) {
  unsigned char b[8];
  if (!read_exact(fd, b, 8)) return false;
  v = wire::read_u64_at(b);
  return true;
}

bool read_sized(int fd, std::uint64_t max, std::string& out) {
  std::uint64_t len = 0;
  if (!read_u64(fd, len) || len > max) return false;
  out.resize(len);
  return read_exact(fd, out.data(), len);
}

std::string encode_error(const ExtractError& e) {
  std::string out;
  wire::put_u8(out, static_cast<std::uint8_t>(e.kind));
  wire::put_u64(out, e.bytes);
  wire::put_u64(out, e.limit);
  wire::put_u64(out, static_cast<std::uint64_t>(e.timeout.count()));
  // A message may name a part or a sheet of the file, of any length.
  wire::put_bytes(out, utf8_prefix(e.message, kMaxErrorMessageBytes));
  return out;
}

std::expected<std::string, ExtractError> extract_job(std::string_view extension, std::vector<std::uint8_t> input) {
  ExtractResult result = extract_in_process(input, extension);
  std::vector<std::uint8_t>().swap(input);  // the input is not needed while the reply is built
  if (!result) return std::unexpected(std::move(result.error()));
  return encode_extracted_text(*result);
}

constexpr std::array<WorkerJob, 6> kProductionJobs = {{
    {"extract", &extract_job},
    {kPdfPlanJob, &pdf_plan_job},
    {kPdfImageJob, &pdf_image_job},
    {kOcrPrepareJob, &ocr_prepare_job},
    {kPageLayoutJob, &page_layout_job},
    {kImageCheckJob, &image_check_job},
}};

}  // namespace

void note_allocation_refused() noexcept { allocation_refused.store(true, std::memory_order_relaxed); }
bool allocation_was_refused() noexcept { return allocation_refused.load(std::memory_order_relaxed); }

std::span<const WorkerJob> production_jobs() { return kProductionJobs; }

std::string encode_extracted_text(const ExtractedText& extracted) {
  std::string out;
  std::size_t size = 16 + extracted.text.size();
  for (const SectionMark& m : extracted.marks) size += 16 + m.label.size();
  out.reserve(size);
  wire::put_bytes(out, extracted.text);
  wire::put_u64(out, extracted.marks.size());
  for (const SectionMark& m : extracted.marks) {
    wire::put_u64(out, m.offset);
    wire::put_bytes(out, m.label);
  }
  return out;
}

std::expected<ExtractedText, ExtractError> decode_extracted_text(std::string payload, const ExtractBounds& bounds) {
  const auto malformed = [] { return std::unexpected(ExtractError::parse(std::string(kWorkerFaultMessage))); };
  const auto past_bounds = [] { return std::unexpected(ExtractError::parse(std::string(kReplyPastBoundsMessage))); };
  if (payload.size() > bounds.reply) return past_bounds();
  wire::Reader r(payload);
  const auto text = r.bytes();
  const auto count = r.u64();
  if (!text || !count || *count > r.remaining() / 16) return malformed();
  if (text->size() > bounds.text || *count > marks_allowed(bounds, text->size())) return past_bounds();
  const std::size_t text_size = text->size();
  ExtractedText out;
  out.marks.reserve(*count);
  for (std::uint64_t k = 0; k < *count; ++k) {
    const auto offset = r.u64();
    const auto label = r.bytes();
    if (!offset || !label) return malformed();
    // Each mark lies in the text, after the one before it, and each label
    // fits the text it labels: the one before it is measured now.
    const std::uint64_t previous = k == 0 ? 0 : out.marks.back().offset;
    if (*offset > text_size || label->size() > kMaxLabelBytes) return past_bounds();
    if (*offset < previous) return malformed();
    if (k > 0 && out.marks.back().label.size() > label_allowance(*offset - previous)) return past_bounds();
    out.marks.push_back(SectionMark{std::string(*label), *offset});
  }
  if (r.remaining() != 0) return malformed();
  if (!out.marks.empty() && out.marks.back().label.size() > label_allowance(text_size - out.marks.back().offset)) {
    return past_bounds();
  }
  // The text is taken from the payload where it lies, not copied: its length
  // before it, the marks after it go.
  payload.erase(0, 8);
  payload.resize(text_size);
  // Marks by the hundred thousand would leave most of the buffer unused.
  if (payload.capacity() > 2 * text_size + (1u << 20)) payload.shrink_to_fit();
  out.text = std::move(payload);
  return out;
}

int worker_main(std::span<const WorkerJob> jobs) {
  // The parent's time limit for the job starts here, not at the spawn.
  if (!write_all(kRequestFd, std::string_view(&wire::kChildReady, 1))) return kWorkerReplyFailedExit;
  char magic[4];
  std::string name, params;
  std::uint64_t input_len = 0;
  if (!read_exact(kRequestFd, magic, sizeof magic) || std::string_view(magic, 4) != wire::kRequestMagic ||
      !read_sized(kRequestFd, kMaxJobName, name) || !read_sized(kRequestFd, kMaxParams, params) ||
      !read_u64(kRequestFd, input_len) || input_len > kWorkerAddressSpaceLimit) {
    return kWorkerBadRequestExit;
  }
  const WorkerJob* job = nullptr;
  for (const WorkerJob& j : jobs) {
    if (j.name == name) job = &j;
  }
  if (job == nullptr) return kWorkerBadRequestExit;

  // The helper is a small program without the crash recorder: a job
  // that throws ends the child with a line on standard error and no reply.
  // The status and the payload go out one after the other, so the payload
  // is never copied.
  std::string head;
  std::string payload;
  watch_for_refusals();
  try {
    std::vector<std::uint8_t> input(input_len);
    if (!read_exact(kRequestFd, input.data(), input.size())) return kWorkerBadRequestExit;
    std::expected<std::string, ExtractError> result = job->run(params, std::move(input));
    if (allocation_was_refused()) return kWorkerMemoryLimitExit;
    if (result) {
      payload = std::move(*result);
    } else {
      payload = encode_error(result.error());
    }
    wire::put_u64(head, 1 + payload.size());
    wire::put_u8(head, result ? wire::kReplyOk : wire::kReplyError);
  } catch (const std::bad_alloc&) {
    // Past the data limit: what was allocated is gone with the stack, but a
    // reply could need more; the exit code says it.
    return kWorkerMemoryLimitExit;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "extraction job %s failed: %s\n", name.c_str(), e.what());
    return kWorkerJobFaultExit;
  } catch (...) {
    std::fprintf(stderr, "extraction job %s failed\n", name.c_str());
    return kWorkerJobFaultExit;
  }
  if (!write_all(kRequestFd, head) || !write_all(kRequestFd, payload)) return kWorkerReplyFailedExit;
  return 0;
}

}  // namespace bv::doc_extract
