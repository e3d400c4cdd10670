// The limited entry points of the two PDF jobs: each runs in a worker process.
#include <algorithm>

#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/worker.hpp"
#include "pdf_jobs.hpp"
#include "saturating.hpp"

namespace bv::doc_extract {

namespace {

// A plan has an entry for each page without text and each figure on a page
// with text. When the text read gave the pages, they are all the pages there
// are, and a figure is an image stream of its own, some 64 bytes at least;
// without them no page has text, so there are no figures, and a file holds
// no more pages than one for every 8 of its bytes.
std::uint64_t plan_entry_bound(std::uint64_t file_bytes, const std::vector<bool>& page_has_text) {
  if (page_has_text.empty()) return std::max<std::uint64_t>(4096, file_bytes / 8);
  const bool text = std::ranges::find(page_has_text, true) != page_has_text.end();
  return saturating_sum(page_has_text.size(), text ? std::max<std::uint64_t>(4096, file_bytes / 64) : 0);
}

// 26 bytes and a reason an entry: those within the limits may carry a
// reader's message, those past them name the limit.
std::uint64_t plan_reply_bound(std::uint64_t entries, const ScanOptions& options) {
  const std::uint64_t within = std::min(entries, saturating_sum(options.max_pages, options.max_figures));
  return saturating_sum(saturating_sum(saturating_product(within, 26 + kMaxScanReason),
                                       saturating_product(entries, 26 + kMaxLimitReason)),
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
  const std::uint64_t entries = plan_entry_bound(bytes.size(), page_has_text);
  WorkerRun run =
      run_worker_job(worker_settings(), kPdfPlanJob, params, bytes, limits, plan_reply_bound(entries, options));
  if (!run.reply) return std::unexpected(std::move(run.reply.error()));
  return decode_scan_plan(*run.reply, entries);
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
  return decode_scan_entry(std::move(*run.reply));
}

}  // namespace bv::doc_extract
