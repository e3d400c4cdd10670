#pragma once
// A CV and a job description as a user hands them in, and small embedders
// for building SessionDocs from them in tests.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/session_docs/search.hpp"
#include "local-retrieval/session_docs/sections.hpp"

namespace bv::local_retrieval::testing {

// Headings in several forms (letter-spaced, colon-ended, mixed case), entry
// title lines laid out in columns, bullets with continuations, label lines.
inline constexpr std::string_view CV_TEXT =
    "Jane Doe\n"
    "jane@example.com | +49 123 456\n"
    "\n"
    "S UMMARY\n"
    "Backend engineer with eight years of building payment platforms and data pipelines in Berlin.\n"
    "\n"
    "EXPERIENCE:\n"
    "Acme Corp   Berlin\n"
    "Senior Engineer   2019 – 2022\n"
    "• Built the payment system that settles two million transfers a day\n"
    "• Led a team of five engineers\n"
    "  across three time zones\n"
    "- Designed the database schema for ledger accounts\n"
    "\n"
    "Globex   Munich\n"
    "Engineer   2016 – 2019\n"
    "* Wrote the fraud scoring service in Go for the company's card business\n"
    "  and its alert pipeline.\n"
    "\n"
    "Education\n"
    "B.Sc. Computer Science, TU Munich, 2016\n"
    "Graduated with honours; thesis on stream processing.\n"
    "\n"
    "Technical Skills\n"
    "Languages: Go, Rust, Python, C++\n"
    "Databases: PostgreSQL, Kafka\n"
    "\n"
    "Projects\n"
    "◦ Ledger simulator: an open-source tool that replays bank statements.\n"
    "\n"
    "Certifications\n"
    "AWS Certified Solutions Architect\n";

inline constexpr std::string_view JD_TEXT =
    "Payments Platform Engineer\r\n"
    "\r\n"
    "About the Role\r\n"
    "We are hiring an engineer to own the settlement services of our payments platform and its ledger.\r\n"
    "\r\n"
    "what you will do\r\n"
    "• Run the database migrations of the ledger\r\n"
    "• Keep settlement latency under one second\r\n"
    "\r\n"
    "Skills\r\n"
    "Go, Rust, Kafka and Terraform in production.\r\n"
    "\r\n"
    "Nice to have\r\n"
    "Benefits & Perks\r\n"
    "Thirty days of leave.\r\n";

inline constexpr std::string_view CV_NAME = "cv.pdf";
inline constexpr std::string_view JD_NAME = "job.txt";

using EmbedResult = std::expected<std::vector<float>, std::string>;

// Every section the same direction: the dense ranking keeps index order.
inline EmbedResult embed_flat(std::string_view) { return std::vector<float>{1.0F, 0.0F, 0.0F, 0.0F}; }

inline SessionDocs index_or_die(const std::vector<SessionDocument>& documents,
                                EmbedResult (*embed)(std::string_view) = embed_flat) {
  auto docs = session_docs_index(documents, embed);
  if (!docs) throw std::runtime_error("session documents could not be built: " + docs.error());
  return std::move(*docs);
}

inline SessionDocs cv_and_jd() {
  return index_or_die({{CV_NAME, CV_TEXT}, {JD_NAME, JD_TEXT}});
}

}  // namespace bv::local_retrieval::testing
