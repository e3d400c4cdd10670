// Scanned pages and figures of PDF files, on any bytes. The first byte says
// which pages have a text layer (bit k: page k + 1). The plan lists at most
// the allowed pages and figures unskipped, each in its list's order; the worker's plan
// reply reads back to the same plan; and reading the first planned page or
// figure gives one entry of its page.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "doc-extract/pdf_scan.hpp"
#include "fuzz/check.hpp"
#include "fuzz/heap_bound.hpp"
#include "pdf_jobs.hpp"

namespace de = bv::doc_extract;

// One input's checks, run within the heap bound below.
static int check_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<bool> has_text(8);
  for (int k = 0; k < 8; ++k) has_text[k] = ((data[0] >> k) & 1) != 0;
  const std::vector<std::string> page_texts = de::page_texts_from_flags(has_text);
  const std::span<const std::uint8_t> pdf(data + 1, size - 1);
  de::ScanOptions options;
  options.max_pages = 4;
  options.max_figures = 4;
  options.max_pixels = 1 << 18;

  const auto plan = de::pdf_scan_plan(pdf, page_texts, options);
  if (!plan) {
    BV_FUZZ_CHECK(!plan.error().display().empty());
    return 0;
  }
  // Pages and figures past their limits are listed too, skipped with the
  // limit's reason; at most the allowed number are listed without it.
  const std::string page_limit = "over the 4-page limit for reading scans";
  const std::string figure_limit = "over the 4-figure limit for reading figures";
  std::uint64_t pages = 0, figures = 0, figures_within = 0;
  for (const de::PdfScanItem& item : *plan) {
    std::uint64_t& count = item.figure ? figures : pages;
    BV_FUZZ_CHECK(item.index == count);
    ++count;
    const bool over = item.skip_reason && *item.skip_reason == (item.figure ? figure_limit : page_limit);
    if (!item.figure) BV_FUZZ_CHECK(over == (item.index >= options.max_pages));
    if (item.figure && !over) ++figures_within;
  }
  BV_FUZZ_CHECK(figures_within <= options.max_figures);

  const std::string params = de::encode_scan_params(options, has_text, false, 0);
  const auto reply = de::pdf_plan_job(params, std::vector<std::uint8_t>(pdf.begin(), pdf.end()));
  BV_FUZZ_CHECK(reply.has_value());
  const auto back = de::decode_scan_plan(*reply);
  BV_FUZZ_CHECK(back.has_value() && *back == *plan);

  for (const de::PdfScanItem& item : *plan) {
    if (item.skip_reason) continue;
    const auto entry = de::pdf_scan_image(pdf, page_texts, options, item.figure, item.index);
    BV_FUZZ_CHECK(entry.has_value() && entry->has_value());
    BV_FUZZ_CHECK((*entry)->page == item.page);
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int result = 0;
  bv::fuzz::within_heap_bound([&] { result = check_input(data, size); });
  return result;
}
