#include <benchmark/benchmark.h>
#include <malloc.h>

#include "records/args.hpp"
#include "records/events.hpp"
#include "records/results.hpp"

namespace {

using namespace bv::records;

std::vector<PassageHit> fifty_hits() {
  std::vector<PassageHit> hits;
  for (int i = 0; i < 50; ++i) {
    PassageHit h;
    h.chunk_id = "chunk-" + std::to_string(i) + "-6f1c2a9e";
    h.source_id = "folder-3b9d";
    h.relative_path = "notes/architecture/section-" + std::to_string(i) + ".md";
    h.text = std::string(600, 'a') + " \"quoted\" text with a newline\n and more words to fill a passage.";
    h.context_header = "Architecture > Storage > Section " + std::to_string(i);
    h.origin = "local_folder";
    h.score = 0.0123456789 * (i + 1);
    if (i % 3 == 0) h.cloud_read_grant_id = "grant-91";
    if (i % 2 == 0) h.page = static_cast<std::uint32_t>(i + 1);
    if (i % 5 == 0) h.code = CodeSpan{"rust", 10, 42};
    hits.push_back(std::move(h));
  }
  return hits;
}

void BM_WriteFiftyPassageHits(benchmark::State& state) {
  // A result of this size sits at the top of an otherwise idle heap, so each
  // free would hand the pages back to the kernel and the next write would
  // fault them in again; the running program's heap is never that idle.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const auto hits = fifty_hits();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(hits);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFiftyPassageHits);

void BM_WriteTranscriptInterim(benchmark::State& state) {
  const TranscriptEventPayload payload = TranscriptInterim{AudioSource::Loopback, "so tell me about the time you", 123456};
  for (auto _ : state) benchmark::DoNotOptimize(to_json(payload));
}
BENCHMARK(BM_WriteTranscriptInterim);

void BM_DecodeOcrFinishArgument(benchmark::State& state) {
  std::string text = R"({"result":{"file":{"sourceId":"s1","relativePath":"scan.pdf","contentHash":"ab12"},"pages":[)";
  for (int i = 0; i < 20; ++i) text += (i ? "," : "") + std::string("\"") + std::string(2000, 'x') + "\"";
  text += R"(],"engine":"tesseract-5","hardPages":[{"page":3,"reason":"table"}],"lowConfidencePages":1,"skippedPages":0}})";
  for (auto _ : state) {
    auto args = parse_call_args(text);
    auto result = take_arg<OcrFinishArg>(CallArgs::json(*args), "kept_ocr_finish", "result");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeOcrFinishArgument);

}  // namespace
