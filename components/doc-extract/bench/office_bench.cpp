// Office throughput in this process: a DOCX whose main part is 5 MB of
// WordprocessingML (MB/s of that part), the XML reader alone over the same
// part, and a workbook of 100,000 cells (MB/s of its decompressed XML, and
// cells per second).
#include <benchmark/benchmark.h>

#include "doc-extract/docx.hpp"
#include "doc-extract/office_xml.hpp"
#include "doc-extract/package.hpp"
#include "doc-extract/xlsx.hpp"
#include "doc-extract/xml_reader.hpp"
#include "support/office_fixtures.hpp"

namespace {

using namespace bv::doc_extract;

std::uint64_t part_bytes(const std::vector<std::uint8_t>& package, std::initializer_list<std::string_view> names) {
  std::uint64_t total = 0;
  for (std::string_view name : names) {
    PackageBudget budget;
    const auto part = read_package_part(package, name, budget);
    if (part && *part) total += (*part)->size();
  }
  return total;
}

void BM_DocxMainPart5MB(benchmark::State& state) {
  const std::vector<std::uint8_t> doc = bv::doc_extract::testing::office_fixture("bench_5mb.docx");
  const std::uint64_t bytes = part_bytes(doc, {kDocxMainPart});
  for (auto _ : state) {
    ExtractResult r = extract_docx(doc);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["main_part_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DocxMainPart5MB)->Unit(benchmark::kMillisecond);

void BM_XmlReaderEvents5MB(benchmark::State& state) {
  const std::vector<std::uint8_t> doc = bv::doc_extract::testing::office_fixture("bench_5mb.docx");
  PackageBudget budget;
  const std::string xml = **read_package_part(doc, kDocxMainPart, budget);
  for (auto _ : state) {
    XmlReader reader(xml);
    std::uint64_t events = 0;
    while (true) {
      auto e = reader.next();
      if (!e || e->kind == XmlEventKind::EndOfDocument) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_XmlReaderEvents5MB)->Unit(benchmark::kMillisecond);

void BM_Xlsx100kCells(benchmark::State& state) {
  const std::vector<std::uint8_t> book = bv::doc_extract::testing::office_fixture("bench_100k_cells.xlsx");
  const std::uint64_t bytes = part_bytes(book, {"xl/sharedStrings.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"});
  for (auto _ : state) {
    ExtractResult r = extract_xlsx(book);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100'000));
  state.counters["xml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Xlsx100kCells)->Unit(benchmark::kMillisecond);

}  // namespace
