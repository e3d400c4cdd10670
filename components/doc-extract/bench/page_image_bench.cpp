// Page images on an A4 page at 300 dpi (2,480 × 3,508 gray PNG) with lines
// of text and a ruled table: the prepared page with line erasure, and the
// ruled-table test, each beside the PNG decoding both begin with.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "doc-extract/page_image.hpp"
#include "doc-extract/page_layout.hpp"
#include "support/page_drawing.hpp"

namespace bv::doc_extract {
namespace {

const std::vector<std::uint8_t>& a4_png() {
  static const std::vector<std::uint8_t> png = [] {
    GrayImage page = testing::white_page(2480, 3508);
    testing::draw_text_lines(page, 200, 250, 2080, 40, 48);
    testing::draw_grid(page, 200, 2300, 2080, 1000, 8, 5, 4);
    const auto encoded = load_image_checked(testing::pgm_bytes(page), kPageImageMaxPixels);
    if (!encoded) throw std::runtime_error(encoded.error());
    return testing::bytes_of(*encoded);
  }();
  return png;
}

void BM_DecodeA4Png(benchmark::State& state) {
  const auto& png = a4_png();
  for (auto _ : state) {
    auto gray = decode_image_bytes(png, kPageImageMaxPixels);
    if (!gray) state.SkipWithError(gray.error().c_str());
    benchmark::DoNotOptimize(gray);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2480 * 3508);
}
BENCHMARK(BM_DecodeA4Png)->Unit(benchmark::kMillisecond);

void BM_PrepareOcrImageA4StripLines(benchmark::State& state) {
  const auto& png = a4_png();
  for (auto _ : state) {
    auto pgm = prepare_ocr_image(png, kPageImageMaxPixels, true, 0);
    if (!pgm) state.SkipWithError(pgm.error().c_str());
    benchmark::DoNotOptimize(pgm);
  }
  state.SetLabel("target <= 150 ms");
}
BENCHMARK(BM_PrepareOcrImageA4StripLines)->Unit(benchmark::kMillisecond);

void BM_AnalysePageLayoutA4(benchmark::State& state) {
  const auto& png = a4_png();
  for (auto _ : state) {
    auto table = analyse_page_layout(png, kPageImageMaxPixels);
    if (!table || !*table) state.SkipWithError("the table was not found");
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel("target <= 100 ms");
}
BENCHMARK(BM_AnalysePageLayoutA4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::doc_extract
