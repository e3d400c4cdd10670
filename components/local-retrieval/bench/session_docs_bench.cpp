// Session documents at the size a user hands in: a CV and a job description
// of about 200 sections with 384-value embeddings. The search runs on the
// live answer road, once per question; splitting and word sets run when the
// session's files change, here without the embedder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "local-retrieval/session_docs/search.hpp"
#include "local-retrieval/session_docs/sections.hpp"

namespace {

using namespace bv::local_retrieval;

constexpr std::size_t DIMENSIONS = 384;

const char* const VERBS[] = {"Built", "Led", "Designed", "Shipped", "Migrated", "Cut", "Wrote", "Ran", "Scaled", "Owned"};
const char* const THINGS[] = {"the payment ledger",  "a Kafka event pipeline", "the fraud scoring service",
                              "PostgreSQL sharding",   "the mobile checkout",    "observability dashboards",
                              "a Rust settlement core", "the onboarding flow",   "CI for forty services",
                              "the data base of record"};
const char* const OUTCOMES[] = {"cutting latency by 40%", "for two million users a day", "with a team of five",
                                "across three regions",   "saving 120k a year",          "with zero downtime"};

std::string cv_text() {
  std::mt19937 rng(11);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  std::string t = "Jane Doe\njane@example.com | +49 123 456\n\nS UMMARY\n";
  t += "Backend engineer with eight years of building payment platforms and data pipelines for fintech companies.\n\n";
  t += "EXPERIENCE:\n";
  for (int job = 0; job < 14; ++job) {
    t += "Company " + std::to_string(job) + "   Berlin\n";
    t += "Senior Engineer   " + std::to_string(2010 + job) + " – " + std::to_string(2011 + job) + "\n";
    for (int b = 0; b < 7; ++b) {
      t += std::string("• ") + pick(VERBS) + " " + pick(THINGS) + " " + pick(OUTCOMES) + "\n";
      if (b % 3 == 0) t += "  and documented the design for the next team\n";
    }
    t += "\n";
  }
  t += "Education\nB.Sc. Computer Science, TU Munich, 2010\nGraduated with honours; thesis on stream processing.\n\n";
  t += "Technical Skills\nLanguages: Go, Rust, Python, C++, TypeScript\nDatabases: PostgreSQL, Kafka, Redis\n\n";
  t += "Projects\n";
  for (int p = 0; p < 10; ++p) t += std::string("◦ Project ") + std::to_string(p) + ": " + pick(THINGS) + ".\n";
  t += "\nCertifications\nAWS Certified Solutions Architect\nCKA Kubernetes Administrator\n";
  return t;
}

std::string jd_text() {
  std::mt19937 rng(12);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  std::string t = "Payments Platform Engineer\n\nAbout the Role\n";
  t += "We are hiring an engineer to own the settlement services of our payments platform. You will design APIs, "
       "review code and mentor engineers. The team runs Go and Rust services on Kubernetes with Kafka in between. "
       "Our ledger settles transfers for four million customers in twelve countries every single day.\n\n";
  t += "What you will do\n";
  for (int b = 0; b < 25; ++b) t += std::string("• ") + pick(VERBS) + " " + pick(THINGS) + "\n";
  t += "\nWhat we are looking for\n";
  for (int b = 0; b < 15; ++b) t += std::string("- Experience with ") + pick(THINGS) + " " + pick(OUTCOMES) + "\n";
  t += "\nNice to have\nTerraform, gRPC, event sourcing\n\nBenefits\n";
  for (int b = 0; b < 8; ++b) t += "• Thirty days of leave and a learning budget of " + std::to_string(1000 + b) + " euros\n";
  return t;
}

std::vector<SessionDocument> documents() {
  static const std::string cv = cv_text(), jd = jd_text();
  return {{"cv.pdf", cv}, {"job.txt", jd}};
}

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(DIMENSIONS);
  float norm = 0.0F;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

const SessionDocs& indexed() {
  static const SessionDocs docs = [] {
    std::mt19937 rng(3);
    auto built = session_docs_index(documents(), [&](std::string_view) -> std::expected<std::vector<float>, int> {
      return unit_vector(rng);
    });
    return std::move(*built);
  }();
  return docs;
}

const char* const QUESTIONS[] = {
    "Tell me about yourself.",
    "What are your skills?",
    "Which company did you build the payment ledger at?",
    "How did you scale the Kafka event pipeline across regions?",
    "Walk me through your CV",
    "What did you study at university?",
    "Tell me about a project you are proud of",
    "How would you design the data base for our settlement services?",
    "What certifications do you have?",
    "Why do you want to work on our payments platform?",
};

void BM_SessionDocsSearchPerQuestion(benchmark::State& state) {
  const SessionDocs& docs = indexed();
  std::mt19937 rng(7);
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < std::size(QUESTIONS); ++i) queries.push_back(unit_vector(rng));
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(session_docs_search(docs, QUESTIONS[q], queries[q], 8));
    q = (q + 1) % std::size(QUESTIONS);
  }
  state.counters["sections"] = static_cast<double>(docs.size());
}
BENCHMARK(BM_SessionDocsSearchPerQuestion)->Unit(benchmark::kMicrosecond);

void BM_SessionDocsSplit(benchmark::State& state) {
  const auto docs = documents();
  std::size_t sections = 0;
  for (auto _ : state) {
    sections = 0;
    for (const auto& d : docs) sections += split_into_sections(d).size();
    benchmark::DoNotOptimize(sections);
  }
  state.counters["sections"] = static_cast<double>(sections);
}
BENCHMARK(BM_SessionDocsSplit)->Unit(benchmark::kMicrosecond);

void BM_SessionDocsWordSets(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& s : indexed().sections) texts.push_back(section_embedding_text(s));
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(content_words(t));
  }
  state.counters["sections"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_SessionDocsWordSets)->Unit(benchmark::kMicrosecond);

}  // namespace
