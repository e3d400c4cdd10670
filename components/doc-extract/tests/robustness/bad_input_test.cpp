// Bad input through the worker: seeded truncations and byte mutations of every
// sample document, and hostile files made here. Each must give a result or an
// extraction error within the limit, from a child that exited cleanly: a
// child that died by a signal or exited with a sanitizer report fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "doc-extract/tabular.hpp"
#include "doc-extract/worker.hpp"
#include "support/fixtures.hpp"

namespace bv::doc_extract {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

// Sanitizer builds run several times slower.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return worker_address_space_limited() ? d : d * 6; }

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An undefined-behaviour report must end the child, not scroll past.
    ::setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 0);
  }

  static void expect_clean(const std::string& label, const std::string& extension, const std::string& bytes,
                           std::chrono::nanoseconds limit) {
    const std::vector<std::uint8_t> input = bytes_of(bytes);
    const WorkerRun r =
        run_worker_job(testing::shipped_worker(), "extract", extension, input, ExtractLimits{kIndexMaxBytes, limit});
    EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << label << " (signal or kill " << r.end.code << ")";
    EXPECT_EQ(r.end.code, 0) << label;
    if (!r.reply) {
      EXPECT_NE(r.reply.error().kind, ExtractError::Kind::Timeout) << label;
      EXPECT_NE(r.reply.error().message, kWorkerFaultMessage) << label;
      return;
    }
    const auto decoded = decode_extracted_text(*r.reply);
    ASSERT_TRUE(decoded) << label;
    for (const SectionMark& m : decoded->marks) EXPECT_LE(m.offset, decoded->text.size()) << label;
  }
};

TEST_F(BadInput, TruncationsAndMutationsOfEverySample) {
  std::mt19937 rng(20261215);
  for (const testing::Fixture& doc : testing::sample_documents()) {
    const std::string& base = doc.bytes;
    expect_clean(doc.name + " whole", doc.extension, base, scaled(2s));
    for (int k = 0; k < 24; ++k) {
      const std::size_t cut = rng() % base.size();
      expect_clean(doc.name + " cut at " + std::to_string(cut), doc.extension, base.substr(0, cut), scaled(2s));
    }
    for (int k = 0; k < 40; ++k) {
      std::string mutated = base;
      const int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        const std::size_t at = rng() % mutated.size();
        switch (rng() % 3) {
          case 0:
            mutated[at] = static_cast<char>(rng());
            break;
          case 1:
            mutated.erase(at, 1);
            break;
          default:
            mutated.insert(at, 1, "<>&;{}\\'\",\n\x01\x04\xFF"[rng() % 15]);
        }
      }
      expect_clean(doc.name + " mutation " + std::to_string(k), doc.extension, mutated, scaled(2s));
    }
  }
}

TEST_F(BadInput, HostileFiles) {
  const std::size_t big = kIndexMaxBytes;
  std::string units = "{\\rtf1 ";
  while (units.size() < (1u << 20)) units += "\\u99999999999 \\u-99999999999?\\u2147483648\\u65536?\\u-1\\'zz";
  units += "}\\'";
  std::string late_invalid = "a,b\n";
  while (late_invalid.size() < (4u << 20)) late_invalid += "1,2\n";
  late_invalid += "bad\xC3\x28,x\n";

  const std::vector<std::tuple<std::string, std::string, std::string>> hostile = {
      {"50 MiB of <", "html", std::string(big, '<')},
      {"50 MiB of & without ;", "html", std::string(big, '&')},
      {"unclosed comment", "html", "<p>x</p><!--" + std::string(big - 16, '-')},
      {"unclosed script", "html", "<p>x</p><script>" + std::string(big - 32, 'a') + "</scrip"},
      {"unclosed quote in a tag", "html", "<p a=\"" + std::string(big - 8, '>')},
      {"a million table rows", "html",
       [] {
         std::string s = "<table>";
         while (s.size() < (16u << 20)) s += "<tr><th>h</th><td>v</td>";
         return s;
       }()},
      {"a million unclosed {", "rtf", "{\\rtf1 " + std::string(1'000'000, '{')},
      {"a million unclosed { with controls", "rtf",
       [] {
         std::string s = "{\\rtf1 ";
         for (int k = 0; k < 1'000'000; ++k) s += "{\\b ";
         return s;
       }()},
      {"out-of-range \\u and a final \\'", "rtf", units},
      {"50 MiB control word", "rtf", "{\\rtf1 \\" + std::string(big - 9, 'a') + "}"},
      {"csv quote never closed", "csv", "a,b\n\"" + std::string(big - 8, 'x')},
      {"csv 50 MiB single field", "csv", "a\n" + std::string(big - 2, 'y')},
      {"csv invalid UTF-8 late", "csv", late_invalid},
      {"csv a million tiny records", "csv",
       [] {
         std::string s = "a\n";
         while (s.size() < (2u << 20)) s += "1\n";
         return s;
       }()},
  };
  for (const auto& [label, extension, bytes] : hostile) {
    ASSERT_LE(bytes.size(), kIndexMaxBytes) << label;
    expect_clean(label, extension, bytes, scaled(20s));
  }
}

}  // namespace
}  // namespace bv::doc_extract
