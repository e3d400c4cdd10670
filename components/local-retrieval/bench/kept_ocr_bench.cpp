// The text-recognition queue on a 50-page scanned PDF made by img2pdf (gray
// A4 pages at 300 dpi): handing the file out (open, hash, text extraction and
// the scan plan in the helper) and serving one page image, which the reader
// window waits on before each page. The work runs in the extraction helper,
// so the times are wall-clock times.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "base/sha256.hpp"
#include "bench_support.hpp"
#include "doc-extract/pdf_scan.hpp"
#include "doc-extract/worker.hpp"
#include "local-retrieval/kept_ocr/queue.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"

namespace bv::local_retrieval {
namespace {

namespace fs = std::filesystem;

constexpr int kPages = 50;
constexpr const char* kSource = "bench-folder";

struct ScanFolder {
  std::optional<StoreMutex> store;
  OcrJob job;
  std::vector<bool> has_text;
  std::string error;
};

void set_up(ScanFolder& out) {
  doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
  const fs::path dir = fs::path(BV_BENCH_DATA_DIR) / "kept-ocr-scan50";
  const fs::path root = dir / "folder";
  const fs::path pdf = root / "scan50.pdf";
  const fs::path partial = root / "scan50.pdf.partial";
  fs::create_directories(root);
  if (!fs::exists(pdf)) {
    const auto made = bench::run_program({BV_PYTHON, (fs::path(BV_BENCH_SOURCE_DIR) / "kept_ocr_make_scan.py").string(),
                                          partial.string(), std::to_string(kPages), "2480", "3508"});
    if (made.status != 0) {
      out.error = "kept_ocr_make_scan.py failed";
      return;
    }
    fs::rename(partial, pdf);
  }
  std::ifstream in(pdf, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(dir / "store.sqlite3");
  auto opened = store_open(dir / "store.sqlite3");
  if (!opened) {
    out.error = to_string(opened.error());
    return;
  }
  out.store.emplace("local index", std::move(*opened));
  auto guard = out.store->lock();
  RetrievalStore& db = guard->get();
  out.job = OcrJob{kSource, "scan50.pdf", sha256_hex(bytes)};
  if (!store_upsert_source(db, kSource, root.string(), "local_only") ||
      !store_set_root_path(db, kSource, root.string()) ||
      !store_queue_ocr(db, kSource, out.job.relative_path, out.job.content_hash)) {
    out.error = "the benchmark store could not be set up";
  }
}

ScanFolder& scan_folder() {
  static ScanFolder folder;
  static std::once_flag once;
  std::call_once(once, [] { set_up(folder); });
  return folder;
}

void BM_OcrTakeNextFile(benchmark::State& state) {
  ScanFolder& folder = scan_folder();
  if (!folder.error.empty()) return state.SkipWithError(folder.error.c_str());
  for (auto _ : state) {
    auto next = ocr_take_next_file(*folder.store, "bench-engine");
    if (!next || !*next || (*next)->pages.size() != kPages) return state.SkipWithError("the scan was not handed out");
    folder.has_text = (*next)->has_text;
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_OcrTakeNextFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One iteration serves one page image, the pages in turn.
void BM_OcrPageImage(benchmark::State& state) {
  ScanFolder& folder = scan_folder();
  if (!folder.error.empty()) return state.SkipWithError(folder.error.c_str());
  std::uint64_t index = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto image = ocr_page_image(*folder.store, folder.job, folder.has_text, index, false);
    if (!image || image->kind != OcrPageImage::Kind::Image) return state.SkipWithError("no page image");
    bytes += image->bytes.size();
    index = (index + 1) % kPages;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["image_bytes"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_OcrPageImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The two parts of a page image: the queue's own check of the file (the row,
// the read through the checked descriptor and the hash) and the helper's
// decoding of the page.
void BM_OcrOpenKeptFile(benchmark::State& state) {
  ScanFolder& folder = scan_folder();
  if (!folder.error.empty()) return state.SkipWithError(folder.error.c_str());
  for (auto _ : state) {
    auto bytes = ocr_open_kept_file(*folder.store, folder.job);
    if (!bytes || !*bytes) return state.SkipWithError("the scan could not be opened");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OcrOpenKeptFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OcrPageImageHelperOnly(benchmark::State& state) {
  ScanFolder& folder = scan_folder();
  if (!folder.error.empty()) return state.SkipWithError(folder.error.c_str());
  auto bytes = ocr_open_kept_file(*folder.store, folder.job);
  if (!bytes || !*bytes) return state.SkipWithError("the scan could not be opened");
  std::uint64_t index = 0;
  for (auto _ : state) {
    auto entry = doc_extract::read_image_with_limits(**bytes, kOcrExtractLimits, doc_extract::ScanOptions{},
                                                     folder.has_text, false, index);
    if (!entry || !*entry) return state.SkipWithError("no page image");
    index = (index + 1) % kPages;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OcrPageImageHelperOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
}  // namespace bv::local_retrieval
