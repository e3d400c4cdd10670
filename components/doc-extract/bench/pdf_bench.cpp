// PDF throughput in this process: pages of text per second from a 100-page
// text PDF, as it is and linearized, its guarded load, and the look for
// declared counts over each (with the rewrite of the linearized one), the text of an
// invoice whose attachment declares more than the file holds (read from the
// object reader's rewrite) and that rewrite alone, the guard's MB/s over the
// decoded stream data of a load, and the scan plan of a 50-page scan.
#include <benchmark/benchmark.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>
#include <optional>

#include "doc-extract/pdf_guard.hpp"
#include "doc-extract/pdf_scan.hpp"
#include "support/pdf_fixtures.hpp"

namespace {

using namespace bv::doc_extract;

void BM_PdfTextPages(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = testing::pdf_fixture("text100.pdf");
  for (auto _ : state) {
    ExtractResult r = pdf_extract_text(bytes);
    if (!r || r->marks.size() != 100) state.SkipWithError("the text PDF did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PdfTextPages)->Unit(benchmark::kMillisecond);

// text100.pdf as a linearizing writer saves it: such a file is read from the
// object reader's rewrite.
std::vector<std::uint8_t> linearized_text100() {
  const std::vector<std::uint8_t> bytes = testing::pdf_fixture("text100.pdf");
  QPDF qpdf;
  qpdf.processMemoryFile("text100.pdf", reinterpret_cast<const char*>(bytes.data()), bytes.size());
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.setLinearization(true);
  writer.write();
  const std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
  return {out->getBuffer(), out->getBuffer() + out->getSize()};
}

void BM_PdfTextPagesLinearized(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = linearized_text100();
  for (auto _ : state) {
    ExtractResult r = pdf_extract_text(bytes);
    if (!r || r->marks.size() != 100) state.SkipWithError("the linearized text PDF did not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PdfTextPagesLinearized)->Unit(benchmark::kMillisecond);

// The guarded load every text read begins with, timed whole: the object
// reader's parse and the measure of every stream (sampled functions among
// them) against the budgets.
void BM_PdfGuardedLoad(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = testing::pdf_fixture("text100.pdf");
  for (auto _ : state) {
    auto doc = load_guarded_pdf(bytes);
    if (!doc) state.SkipWithError("the text PDF did not load");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PdfGuardedLoad)->Unit(benchmark::kMicrosecond);

// The look a text read makes over the loaded file before the renderer sees
// it: the table sizes and sampled functions declared in the bytes, whether it
// is linearized, and the pages of its page tree; for a linearized file, the
// rewrite the renderer reads. Each load is fresh (the object reader keeps the
// pages it walked); the load, timed above, and its freeing are not timed here.
void declared_table_scan(benchmark::State& state, const std::vector<std::uint8_t>& bytes, bool rewritten) {
  std::optional<PdfDocument> doc;
  for (auto _ : state) {
    state.PauseTiming();
    doc.reset();
    auto loaded = load_guarded_pdf(bytes);
    if (!loaded) {
      state.SkipWithError("the text PDF did not load");
      break;
    }
    doc = std::move(*loaded);
    state.ResumeTiming();
    auto rewrite = pdf_renderer_rewrite(*doc);
    if (!rewrite || rewrite->has_value() != rewritten) state.SkipWithError("the text PDF was not read as expected");
    if (pdf_page_count(*doc) != 100u) state.SkipWithError("the text PDF lost pages");
    benchmark::DoNotOptimize(rewrite);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_PdfDeclaredTableScan(benchmark::State& state) {
  declared_table_scan(state, testing::pdf_fixture("text100.pdf"), false);
}
BENCHMARK(BM_PdfDeclaredTableScan)->Unit(benchmark::kMicrosecond);

void BM_PdfDeclaredTableScanLinearized(benchmark::State& state) {
  declared_table_scan(state, linearized_text100(), true);
}
BENCHMARK(BM_PdfDeclaredTableScanLinearized)->Unit(benchmark::kMicrosecond);

std::vector<std::uint8_t> invoice_bytes() {
  const std::string pdf = testing::invoice_with_attachment().pdf;
  return {pdf.begin(), pdf.end()};
}

void BM_PdfTextOfAnInvoiceWithAttachment(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = invoice_bytes();
  for (auto _ : state) {
    ExtractResult r = pdf_extract_text(bytes);
    if (!r) state.SkipWithError("the invoice did not read");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PdfTextOfAnInvoiceWithAttachment)->Unit(benchmark::kMicrosecond);

void BM_PdfRendererRewriteOfAnInvoice(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = invoice_bytes();
  const auto doc = load_guarded_pdf(bytes);
  if (!doc) {
    state.SkipWithError("the invoice did not load");
    return;
  }
  for (auto _ : state) {
    auto rewrite = pdf_renderer_rewrite(*doc);
    if (!rewrite || !rewrite->has_value()) state.SkipWithError("the invoice was not rewritten");
    benchmark::DoNotOptimize(rewrite);
  }
}
BENCHMARK(BM_PdfRendererRewriteOfAnInvoice)->Unit(benchmark::kMicrosecond);

// One Flate stream that decodes to the whole budget: the guard inflates it all.
void BM_PdfGuardDecodedBytes(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = testing::pdf_fixture("budget_exact.pdf");
  for (auto _ : state) {
    auto doc = load_guarded_pdf(bytes);
    if (!doc) state.SkipWithError("the budget PDF did not load");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPdfStreamBudget));
}
BENCHMARK(BM_PdfGuardDecodedBytes)->Unit(benchmark::kMillisecond);

void BM_PdfScanPlan50Pages(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = testing::pdf_fixture("scans50.pdf");
  const std::vector<std::string> texts(50);
  for (auto _ : state) {
    auto plan = pdf_scan_plan(bytes, texts, ScanOptions{});
    if (!plan || plan->size() != 50) state.SkipWithError("the scan plan is wrong");
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_PdfScanPlan50Pages)->Unit(benchmark::kMillisecond);

}  // namespace
