// The limited entry points of the two PDF jobs: each runs in a worker process.
#include <algorithm>

#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/worker.hpp"
#include "pdf_jobs.hpp"
#include "saturating.hpp"

namespace bv::doc_extract {

namespace {

// A plan has an entry for each page without text and each figure, 26 bytes
// and a reason each. Those within the limits may carry a reader's message;
// those past them name the limit, and a file holds no more pages, nor
// pictures, than one for every 8 of its bytes.
std::uint64_t plan_reply_bound(std::uint64_t file_bytes, const ScanOptions& options) {
  const std::uint64_t within = saturating_sum(options.max_pages, options.max_figures);
  const std::uint64_t past = saturating_product(2, std::max<std::uint64_t>(4096, file_bytes / 8));
  return saturating_sum(saturating_sum(saturating_product(within, 26 + kMaxScanReason),
                                       saturating_product(past, 26 + kMaxLimitReason)),
                        kWorkerReplySlack);
}

// One picture: a JPEG as the file holds it, or a PGM or PPM of at most
// max_pixels pixels of three bytes.
std::uint64_t image_reply_bound(std::uint64_t file_bytes, const ScanOptions& options) {
  return saturating_sum(std::max(file_bytes, saturating_product(3, options.max_pixels)),
                        kWorkerReplySlack + kMaxScanReason);
}

}  // namespace

std::expected<std::vector<PdfScanItem>, ExtractError> extract_pdf_with_limits(std::vector<std::uint8_t> bytes,
                                                                              const ExtractLimits& limits,
                                                                              const std::vector<bool>& page_has_text,
                                                                              const ScanOptions& options) {
  const std::string params = encode_scan_params(options, page_has_text, false, 0);
  WorkerRun run =
      run_worker_job(worker_settings(), kPdfPlanJob, params, bytes, limits, plan_reply_bound(bytes.size(), options));
  if (!run.reply) return std::unexpected(std::move(run.reply.error()));
  return decode_scan_plan(*run.reply);
}

std::expected<std::optional<ScanEntry>, ExtractError> read_image_with_limits(std::vector<std::uint8_t> bytes,
                                                                             const ExtractLimits& limits,
                                                                             const ScanOptions& options,
                                                                             const std::vector<bool>& page_has_text,
                                                                             bool figure, std::uint64_t index) {
  const std::string params = encode_scan_params(options, page_has_text, figure, index);
  WorkerRun run =
      run_worker_job(worker_settings(), kPdfImageJob, params, bytes, limits, image_reply_bound(bytes.size(), options));
  if (!run.reply) return std::unexpected(std::move(run.reply.error()));
  return decode_scan_entry(*run.reply);
}

}  // namespace bv::doc_extract
