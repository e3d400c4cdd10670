// The limited entry points of the two PDF jobs: each runs in a worker process.
#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/worker.hpp"
#include "pdf_jobs.hpp"

namespace bv::doc_extract {

std::expected<std::vector<PdfScanItem>, ExtractError> extract_pdf_with_limits(std::vector<std::uint8_t> bytes,
                                                                              const ExtractLimits& limits,
                                                                              const std::vector<bool>& page_has_text,
                                                                              const ScanOptions& options) {
  const std::string params = encode_scan_params(options, page_has_text, false, 0);
  WorkerRun run = run_worker_job(worker_settings(), kPdfPlanJob, params, bytes, limits);
  if (!run.reply) return std::unexpected(std::move(run.reply.error()));
  return decode_scan_plan(*run.reply);
}

std::expected<std::optional<ScanEntry>, ExtractError> read_image_with_limits(std::vector<std::uint8_t> bytes,
                                                                             const ExtractLimits& limits,
                                                                             const ScanOptions& options,
                                                                             const std::vector<bool>& page_has_text,
                                                                             bool figure, std::uint64_t index) {
  const std::string params = encode_scan_params(options, page_has_text, figure, index);
  WorkerRun run = run_worker_job(worker_settings(), kPdfImageJob, params, bytes, limits);
  if (!run.reply) return std::unexpected(std::move(run.reply.error()));
  return decode_scan_entry(*run.reply);
}

}  // namespace bv::doc_extract
