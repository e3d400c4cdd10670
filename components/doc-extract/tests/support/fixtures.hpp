#pragma once
// Shared test helpers: byte buffers, the two helper programs and the small
// documents that the format and robustness tests start from.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc-extract/extract.hpp"
#include "doc-extract/worker.hpp"

namespace bv::doc_extract::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline ExtractResult run_extractor(Extractor extractor, std::string_view s) {
  const std::vector<std::uint8_t> b = bytes_of(s);
  return extractor(b);
}

// One row of an extractor's case table: the input, the exact text and marks.
struct ExtractCase {
  const char* name;
  std::string input;
  std::string text;
  std::vector<SectionMark> marks = {};
};

void expect_extracts(Extractor extractor, const ExtractCase& c);

// Names a parameterised test after its case.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// The shipped helper and the helper with misbehaving jobs; both keep our
// standard error so a sanitizer report shows in the test log.
WorkerSettings shipped_worker();
WorkerSettings test_worker();

// A job run once, and whether its child was starved at the limit: killed
// there after it and the thread feeding it had waited on a run queue for at
// least a quarter of the limit. A child that slept, blocked on a lock or
// waited on I/O spent that time off the run queue, and was not starved.
struct JudgedRun {
  WorkerRun run;
  std::chrono::microseconds parent_run_delay{0};
  bool starved = false;
};
JudgedRun run_and_judge(const WorkerSettings& settings, std::string_view job, std::string_view params,
                        std::span<const std::uint8_t> input, const ExtractLimits& limits);

// A job whose limit is not what a test is about: a child starved at the
// limit by a busy machine runs again with a limit five times as long (and
// again, a few times at most, while the busy machine starves it). A job that
// hangs busy is caught in every run; one that waits, in the first.
WorkerRun run_once_more_if_starved(const WorkerSettings& settings, std::string_view job, std::string_view params,
                                   std::span<const std::uint8_t> input, const ExtractLimits& limits,
                                   std::string_view label);
// The same, with the first run already made.
WorkerRun once_more_if_starved(JudgedRun first, const WorkerSettings& settings, std::string_view job,
                               std::string_view params, std::span<const std::uint8_t> input,
                               const ExtractLimits& limits, std::string_view label);

// How much the resident size of a child of this process grew at its peak
// while `read` ran there: only the read counts, not what this process held
// before. -1 when the child gave no answer, -2 when `read` failed.
std::int64_t peak_growth_in_child(const std::function<bool()>& read);

// A file read by the shipped "extract" job inside the test helper, with the
// helper's peak resident size.
struct HelperRead {
  std::uint64_t peak_bytes = 0;
  std::expected<ExtractedText, std::string> text = std::unexpected("no reply");
};
HelperRead read_in_helper(std::span<const std::uint8_t> file, std::string_view extension);

struct Fixture {
  std::string name;
  std::string extension;
  std::string bytes;
};

// One small, valid document per format, with headings, tables, escapes and
// quoting, as mutation seeds.
const std::vector<Fixture>& sample_documents();

}  // namespace bv::doc_extract::testing
