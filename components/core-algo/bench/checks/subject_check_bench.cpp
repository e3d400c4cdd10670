#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core-algo/checks/subject_check.hpp"

namespace {

// A passage of about 2,000 characters with headings, a list and prose; the
// sentence stands in its middle and the question's name follows it.
std::string make_passage() {
  std::string p = "# Release Notes\n\n## Platform Updates\n";
  const char* lines[] = {
      "The scheduler now retries failed jobs three times before it reports them.\n",
      "- Atlas: owned by the data team, deployed every Tuesday\n",
      "- Hermes: owned by the operations team, deployed on demand\n",
      "Backups run nightly and are kept for thirty days in the archive bucket.\n",
  };
  while (p.size() < 1000)
    for (const char* l : lines) p += l;
  p += "Acme shipped the new billing engine in March after a long beta.\n";
  while (p.size() < 2000)
    for (const char* l : lines) p += l;
  p += "The k2 build of Zephyr followed in April.\n";
  return p;
}

void BM_SubjectCheckOneSentence(benchmark::State& state) {
  const std::string passage = make_passage();
  const std::vector<std::string_view> others = {"Zephyr is the streaming service of the platform team.",
                                                "Hermes handles messaging between services."};
  for (auto _ : state) {
    auto m = bv::core_algo::check_answer_subject("When did Acme ship Zephyr k2?",
                                                 "Acme shipped the new billing engine in March after a long beta.",
                                                 passage, others);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SubjectCheckOneSentence);

}  // namespace
