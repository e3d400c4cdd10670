#pragma once
// The pieces the practice bodies share: whole milliseconds of a monotonic
// timer, the "[PR-01]" line and the no-answer outcome names.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "practice/feedback.hpp"

namespace bv::practice::detail {

// Started at construction; add_to adds the whole milliseconds since then.
class StageTimer {
 public:
  StageTimer() : started_(std::chrono::steady_clock::now()) {}
  std::uint64_t elapsed_ms() const {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    return took.count() < 0 ? 0 : static_cast<std::uint64_t>(took.count());
  }
  void add_to(unsigned __int128& total) const { total += elapsed_ms(); }

 private:
  std::chrono::steady_clock::time_point started_;
};

// "error" for a failed call, else "no_answer" or "checked".
std::string_view outcome_of(const Result<records::PracticeFeedback>& result);

// With diagnostics on, one "[PR-01] " line of names, counts and times only:
// never the question, the answer or a passage.
void write_practice_line(std::string_view name, const PracticeTimings& timings, std::uint64_t total_ms,
                         std::size_t hits, std::string_view outcome);

}  // namespace bv::practice::detail
