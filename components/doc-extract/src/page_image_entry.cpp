// The limited entry points of the page-image jobs: each runs in a worker process.
#include "doc-extract/page_image.hpp"
#include "doc-extract/worker.hpp"
#include "page_image_jobs.hpp"

namespace bv::doc_extract {

namespace {

std::expected<std::string, ExtractError> run_page_image_job(std::string_view job, const PageImageParams& params,
                                                            const std::vector<std::uint8_t>& bytes,
                                                            const ExtractLimits& limits) {
  WorkerRun run = run_worker_job(worker_settings(), job, encode_page_image_params(params), bytes, limits);
  return std::move(run.reply);
}

}  // namespace

std::expected<std::string, ExtractError> prepare_ocr_image_with_limits(std::vector<std::uint8_t> bytes,
                                                                       const ExtractLimits& limits,
                                                                       std::uint64_t max_pixels, bool strip_lines,
                                                                       std::uint32_t quarter_turns) {
  return run_page_image_job(kOcrPrepareJob, {max_pixels, strip_lines, quarter_turns % 4}, bytes, limits);
}

std::expected<std::string, ExtractError> load_image_checked_with_limits(std::vector<std::uint8_t> bytes,
                                                                        const ExtractLimits& limits,
                                                                        std::uint64_t max_pixels) {
  return run_page_image_job(kImageCheckJob, {max_pixels, false, 0}, bytes, limits);
}

std::expected<bool, ExtractError> analyse_page_layout_with_limits(std::vector<std::uint8_t> bytes,
                                                                  const ExtractLimits& limits,
                                                                  std::uint64_t max_pixels) {
  const auto reply = run_page_image_job(kPageLayoutJob, {max_pixels, false, 0}, bytes, limits);
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != 1 || static_cast<unsigned char>((*reply)[0]) > 1) {
    return std::unexpected(ExtractError::parse(std::string(kWorkerFaultMessage)));
  }
  return (*reply)[0] == '\1';
}

}  // namespace bv::doc_extract
