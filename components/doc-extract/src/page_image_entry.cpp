// The limited entry points of the page-image jobs: each runs in a worker process.
#include "doc-extract/page_image.hpp"
#include "doc-extract/worker.hpp"
#include "page_image_jobs.hpp"
#include "saturating.hpp"

namespace bv::doc_extract {

namespace {

// `answer_bytes` bounds the job's answer, its reply beside it the status or an error.
std::expected<std::string, ExtractError> run_page_image_job(std::string_view job, const PageImageParams& params,
                                                            const std::vector<std::uint8_t>& bytes,
                                                            const ExtractLimits& limits, std::uint64_t answer_bytes) {
  WorkerRun run = run_worker_job(worker_settings(), job, encode_page_image_params(params), bytes, limits,
                                 saturating_sum(answer_bytes, kWorkerReplySlack));
  return std::move(run.reply);
}

}  // namespace

std::expected<std::string, ExtractError> prepare_ocr_image_with_limits(std::vector<std::uint8_t> bytes,
                                                                       const ExtractLimits& limits,
                                                                       std::uint64_t max_pixels, bool strip_lines,
                                                                       std::uint32_t quarter_turns) {
  // A gray PGM: a byte a pixel.
  return run_page_image_job(kOcrPrepareJob, {max_pixels, strip_lines, quarter_turns % 4}, bytes, limits, max_pixels);
}

std::expected<std::string, ExtractError> load_image_checked_with_limits(std::vector<std::uint8_t> bytes,
                                                                        const ExtractLimits& limits,
                                                                        std::uint64_t max_pixels) {
  // An 8-bit RGB PNG at worst stored whole: three bytes a pixel and a filter byte a row.
  return run_page_image_job(kImageCheckJob, {max_pixels, false, 0}, bytes, limits, saturating_product(4, max_pixels));
}

std::expected<bool, ExtractError> analyse_page_layout_with_limits(std::vector<std::uint8_t> bytes,
                                                                  const ExtractLimits& limits,
                                                                  std::uint64_t max_pixels) {
  const auto reply = run_page_image_job(kPageLayoutJob, {max_pixels, false, 0}, bytes, limits, 1);
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != 1 || static_cast<unsigned char>((*reply)[0]) > 1) {
    return std::unexpected(ExtractError::parse(std::string(kWorkerFaultMessage)));
  }
  return (*reply)[0] == '\1';
}

}  // namespace bv::doc_extract
