// Extraction throughput (MB/s of input) of the HTML, RTF and CSV extractors
// in this process, the worker's own cost per call for a small document
// beside the same call in process, and a 100-page PDF read through the
// helper as the index pass reads it (its text, then its scan plan), where
// the helper's own allocation functions serve every call of the readers.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "doc-extract/csv.hpp"
#include "doc-extract/html.hpp"
#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/rtf.hpp"
#include "doc-extract/text.hpp"
#include "doc-extract/worker.hpp"
#include "support/pdf_fixtures.hpp"

extern char** environ;

namespace {

using namespace bv::doc_extract;

constexpr std::size_t kDocBytes = 4u << 20;

const char* const kWords[] = {"revenue", "grew",  "by",      "twelve",      "percent",      "in",
                              "the",     "third", "quarter", "caf\xC3\xA9", "na\xC3\xAFve", "r\xC3\xA9sum\xC3\xA9",
                              "and",     "costs", "fell"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) {
    if (k) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

std::vector<std::uint8_t> html_document() {
  std::mt19937 rng(1);
  std::string s = "<html><head><title>Report</title><style>p{margin:0}</style></head><body>";
  while (s.size() < kDocBytes) {
    s += "<h2>" + words(rng, 3) + "</h2><p class=\"body\">" + words(rng, 40) + " &amp; " + words(rng, 20) +
         "&nbsp;&mdash;</p><!-- note --><ul><li>" + words(rng, 6) + "</li></ul>";
    if (rng() % 8 == 0) {
      s += "<table><tr><th>Name</th><th>Value</th></tr>";
      for (int r = 0; r < 5; ++r) s += "<tr><td>" + words(rng, 2) + "</td><td>" + words(rng, 3) + "</td></tr>";
      s += "</table>";
    }
  }
  s += "</body></html>";
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> rtf_document() {
  std::mt19937 rng(2);
  std::string s = "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red0\\green0\\blue0;}";
  while (s.size() < kDocBytes) {
    s +=
        "\\pard\\b " + words(rng, 3) + "\\b0\\par " + words(rng, 40) + " caf\\'e9 \\u8364? " + words(rng, 10) + "\\par";
    if (rng() % 8 == 0) {
      for (int r = 0; r < 4; ++r) s += "\\trowd " + words(rng, 2) + "\\cell " + words(rng, 2) + "\\cell\\row";
    }
  }
  s += "}";
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> csv_document() {
  std::mt19937 rng(3);
  std::string s = "name,team,city,notes\n";
  while (s.size() < kDocBytes) {
    s += words(rng, 2) + "," + words(rng, 1) + ",\"" + words(rng, 2) + ", NO\"," + words(rng, 8) + "\n";
  }
  return {s.begin(), s.end()};
}

void run_extractor(benchmark::State& state, Extractor extractor, const std::vector<std::uint8_t>& doc) {
  for (auto _ : state) {
    ExtractResult r = extractor(doc);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_HtmlToText(benchmark::State& state) { run_extractor(state, &html_to_text, html_document()); }
void BM_ExtractRtf(benchmark::State& state) { run_extractor(state, &extract_rtf, rtf_document()); }
void BM_ExtractCsv(benchmark::State& state) { run_extractor(state, &extract_csv, csv_document()); }

const std::string kSmallPage = "<h1>Cover letter</h1><p>I have built desktop software for ten years.</p>";

// The same small document in process: the floor the worker's cost adds to.
void BM_SmallDocumentInProcess(benchmark::State& state) {
  const std::vector<std::uint8_t> doc(kSmallPage.begin(), kSmallPage.end());
  for (auto _ : state) benchmark::DoNotOptimize(extract_in_process(doc, "html"));
}

// The floor of any worker: starting and reaping a program that does nothing.
void BM_SpawnTrueFloor(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) < 0) {
      state.SkipWithError("spawn failed");
    }
  }
}

// One call through the worker: process start, request, reply and reaping.
void BM_SmallDocumentThroughWorker(benchmark::State& state) {
  set_worker_settings(WorkerSettings{BV_EXTRACT_WORKER, false});
  const ExtractLimits limits{kIndexMaxBytes, kIndexTimeout};
  for (auto _ : state) {
    ExtractResult r = extract_bytes_with_limits({kSmallPage.begin(), kSmallPage.end()}, "html", limits);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// A 100-page text PDF through the helper: the text job, then the scan plan
// over the pages it gave.
void BM_PdfIndexPassThroughWorker(benchmark::State& state) {
  set_worker_settings(WorkerSettings{BV_EXTRACT_WORKER, false});
  const std::vector<std::uint8_t> pdf = testing::pdf_fixture("text100.pdf");
  const ExtractLimits limits{kIndexMaxBytes, kIndexTimeout};
  for (auto _ : state) {
    ExtractResult r = extract_bytes_with_limits(pdf, "pdf", limits);
    if (!r || r->marks.size() != 100) {
      state.SkipWithError("the text PDF did not read");
      break;
    }
    std::vector<bool> flags;
    for (const std::string_view page : pages_from_breaks(*r)) flags.push_back(!is_blank(page));
    auto plan = extract_pdf_with_limits(pdf, limits, flags, ScanOptions{});
    if (!plan) state.SkipWithError(plan.error().display().c_str());
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

BENCHMARK(BM_HtmlToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractRtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallDocumentInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnTrueFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallDocumentThroughWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PdfIndexPassThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
