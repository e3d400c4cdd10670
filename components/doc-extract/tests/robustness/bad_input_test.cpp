// Bad input through the worker: seeded truncations and byte mutations of every
// sample document, and hostile files made here. Each must give a result or an
// extraction error within the limit, from a child that exited cleanly: a
// child that died by a signal or exited with a sanitizer report fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "doc-extract/pdf_guard.hpp"
#include "doc-extract/tabular.hpp"
#include "doc-extract/worker.hpp"
#include "pdf_jobs.hpp"
#include "support/fixtures.hpp"
#include "support/office_fixtures.hpp"
#include "support/pdf_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::bytes_of;

// Sanitizer builds run several times slower.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return worker_address_space_limited() ? d : d * 6; }

// BadPdf derives from this class and uses its setup and run_job, so a change to either reaches the
// PDF tests too.
class BadInput : public ::testing::Test {
 protected:
  // This runs once before the first test of the suite. The final 0 leaves alone a UBSAN_OPTIONS
  // that is already in the environment.
  static void SetUpTestSuite() {
    // An undefined-behaviour report must end the child, not scroll past.
    ::setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 0);
  }

  // A child starved at the limit by a busy machine runs once more with a
  // limit five times as long; one that hangs is caught in both runs.
  static WorkerRun run_job(const std::string& label, std::string_view job, std::string_view params,
                           std::span<const std::uint8_t> input, std::chrono::nanoseconds limit) {
    // The jobs of this file start here with the same input limit, and only the time limit differs
    // from test to test.
    return testing::run_once_more_if_starved(testing::shipped_worker(), job, params, input,
                                             ExtractLimits{kIndexMaxBytes, limit}, label);
  }

  // The extraction error, if the job gave one.
  static std::optional<ExtractError> expect_clean(const std::string& label, const std::string& extension,
                                                  const std::string& bytes, std::chrono::nanoseconds limit) {
    const std::vector<std::uint8_t> input = bytes_of(bytes);
    const WorkerRun r = run_job(label, "extract", extension, input, limit);
    EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << label << " (signal or kill " << r.end.code << ")";
    EXPECT_EQ(r.end.code, 0) << label;
    // A refusal is a good outcome unless it is a timeout or a worker fault. It goes back to the
    // caller, so that a test can ask for one particular error.
    if (!r.reply) {
      EXPECT_NE(r.reply.error().kind, ExtractError::Kind::Timeout) << label;
      EXPECT_NE(r.reply.error().message, kWorkerFaultMessage) << label;
      return r.reply.error();
    }
    const auto decoded = decode_extracted_text(*r.reply);
    EXPECT_TRUE(decoded) << label;
    // No error is returned here either, although the reply could not be decoded; the failure has
    // been recorded just above. An empty return therefore means only that the job itself reported
    // no error.
    if (!decoded) return std::nullopt;
    // An offset equal to the text's size is allowed: it marks the end, with no text after it.
    // Anything larger would point outside the text.
    for (const SectionMark& m : decoded->marks) EXPECT_LE(m.offset, decoded->text.size()) << label;
    return std::nullopt;
  }

  // The mutations work on strings. Building one from a pair of iterators keeps the zero bytes of a
  // package, which a C string would end at.
  static std::string office_text(std::string_view name) {
    const std::vector<std::uint8_t> bytes = testing::office_fixture(name);
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(BadInput, TruncationsAndMutationsOfEverySample) {
  // The fixed seed makes a failure repeatable, but cuts and mutations share one sequence, so a new
  // sample or another count changes the damage done after it.
  std::mt19937 rng(20261215);
  for (const testing::Fixture& doc : testing::sample_documents()) {
    const std::string& base = doc.bytes;
    // The outcome is not examined, so an undamaged sample only has to end cleanly here; it need
    // not give text.
    expect_clean(doc.name + " whole", doc.extension, base, scaled(2s));
    for (int k = 0; k < 24; ++k) {
      const std::size_t cut = rng() % base.size();
      expect_clean(doc.name + " cut at " + std::to_string(cut), doc.extension, base.substr(0, cut), scaled(2s));
    }
    for (int k = 0; k < 40; ++k) {
      std::string mutated = base;
      // The count is drawn once and kept for the whole loop, so each copy gets one to four
      // changes.
      const int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        const std::size_t at = rng() % mutated.size();
        // Deleting and inserting shift what follows, which replacing does not. Four changes may
        // all be deletions, so a sample needs at least four bytes for the modulo above to keep a
        // divisor other than 0.
        switch (rng() % 3) {
          case 0:
            mutated[at] = static_cast<char>(rng());
            break;
          case 1:
            mutated.erase(at, 1);
            break;
          default:
            // The literal has 14 characters of its own and index 14 is its terminator, so a zero
            // byte can be inserted as well.
            mutated.insert(at, 1, "<>&;{}\\'\",\n\x01\x04\xFF"[rng() % 15]);
        }
      }
      expect_clean(doc.name + " mutation " + std::to_string(k), doc.extension, mutated, scaled(2s));
    }
  }
}

TEST_F(BadInput, HostileFiles) {
  // The largest cases are measured to end at the input limit or a few bytes below it. The long
  // control word takes 8 + (big − 9) + 1 = big bytes, and the unclosed quote in a tag 6 + (big −
  // 8) = big − 2. Longer text around the filling needs a larger deduction.
  const std::size_t big = kIndexMaxBytes;
  std::string units = "{\\rtf1 ";
  while (units.size() < (1u << 20)) units += "\\u99999999999 \\u-99999999999?\\u2147483648\\u65536?\\u-1\\'zz";
  // The input ends right after \', where two hex digits are due, so a reader that takes them
  // unchecked would run past the end.
  units += "}\\'";
  std::string late_invalid = "a,b\n";
  while (late_invalid.size() < (4u << 20)) late_invalid += "1,2\n";
  // C3 opens a UTF-8 sequence of two bytes, but 28 cannot continue it. It stands after 4 MiB of
  // good rows, so a check of the beginning alone would miss it.
  late_invalid += "bad\xC3\x28,x\n";

  const std::vector<std::tuple<std::string, std::string, std::string>> hostile = {
      {"50 MiB of <", "html", std::string(big, '<')},
      {"50 MiB of & without ;", "html", std::string(big, '&')},
      {"unclosed comment", "html", "<p>x</p><!--" + std::string(big - 16, '-')},
      {"unclosed script", "html", "<p>x</p><script>" + std::string(big - 32, 'a') + "</scrip"},
      {"unclosed quote in a tag", "html", "<p a=\"" + std::string(big - 8, '>')},
      {"a million table rows", "html",
       [] {
         // A row has 24 characters, so 16 MiB holds about 699,000 of them with two cells each.
         // Neither the rows nor the table are closed.
         std::string s = "<table>";
         while (s.size() < (16u << 20)) s += "<tr><th>h</th><td>v</td>";
         return s;
       }()},
      {"a million unclosed {", "rtf", "{\\rtf1 " + std::string(1'000'000, '{')},
      {"a million unclosed { with controls", "rtf",
       [] {
         // Each of the million groups holds a control word as well as its brace, so there is
         // formatting to track at each level. A reader that recursed into groups would need a
         // million stack frames.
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
         // At 2 bytes a record, 2 MiB gives 1,048,575 records below the header.
         std::string s = "a\n";
         while (s.size() < (2u << 20)) s += "1\n";
         return s;
       }()},
  };
  for (const auto& [label, extension, bytes] : hostile) {
    // The limit would turn away a larger file before its format was read, and the case would prove
    // nothing.
    ASSERT_LE(bytes.size(), kIndexMaxBytes) << label;
    expect_clean(label, extension, bytes, scaled(20s));
  }
}

// Office packages: the stored copies put the XML itself in reach of the
// mutations, the deflated one the compressed streams and their checksums.
TEST_F(BadInput, TruncatedAndMutatedPackages) {
  std::mt19937 rng(20261217);
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"stored_report.docx", "docx"}, {"stored_order.pptx", "pptx"}, {"stored_values.xlsx", "xlsx"},
      {"report.docx", "docx"},        {"book.xlsx", "xlsx"},
  };
  // The characters are those of XML markup, some bytes that are invalid in it, and the letters PK
  // that begin zip records. The view's size leaves out the terminator, so no zero byte comes from
  // this set.
  static constexpr std::string_view kBytes = "<>&;/\"'=#:\x01\x04\xFF PK";
  for (const auto& [name, extension] : seeds) {
    const std::string base = office_text(name);
    // The undamaged package must give text, which shows that the damaged copies start from a file
    // the worker can read.
    EXPECT_FALSE(expect_clean(name + " whole", extension, base, scaled(5s)));
    for (int k = 0; k < 12; ++k) {
      const std::size_t cut = rng() % base.size();
      expect_clean(name + " cut at " + std::to_string(cut), extension, base.substr(0, cut), scaled(5s));
    }
    for (int k = 0; k < 30; ++k) {
      std::string mutated = base;
      for (int c = 0; c < 1 + static_cast<int>(rng() % 4); ++c) {
        const std::size_t at = rng() % mutated.size();
        // Bytes are replaced and never added or removed. The package keeps its length, and the
        // offsets stored in it still point to the same places unless a change hits the offset
        // itself.
        mutated[at] = rng() % 2 ? kBytes[rng() % kBytes.size()] : static_cast<char>(rng());
      }
      expect_clean(name + " mutation " + std::to_string(k), extension, mutated, scaled(5s));
    }
  }
}

TEST_F(BadInput, HostilePackages) {
  // Two packages appear twice, the second time under an extension that does not match their
  // content, so a reader also meets a package of the wrong kind.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"inflates_1gib.docx", "docx"},       {"shared_stream.pptx", "pptx"}, {"many_slides.pptx", "pptx"},
      {"deep.docx", "docx"},                {"laughs.docx", "docx"},        {"external_entity.docx", "docx"},
      {"not_utf8.docx", "docx"},            {"bad_crc.docx", "docx"},       {"truncated_directory.docx", "docx"},
      {"big_numbers.xlsx", "xlsx"},         {"inflates_1gib.docx", "xlsx"}, {"shared_stream.pptx", "docx"},
  };
  for (const auto& [name, extension] : hostile) {
    const std::string bytes = office_text(name);
    ASSERT_LE(bytes.size(), kIndexMaxBytes) << name;
    const std::optional<ExtractError> error = expect_clean(name + " as " + extension, extension, bytes, scaled(20s));
    // The error is fixed only where the extension fits the content. For "inflates_1gib.docx" that
    // is the run as docx; the run as xlsx may end in any clean way.
    if ((name == "inflates_1gib.docx" || name == "shared_stream.pptx") && name.ends_with(extension)) {
      ASSERT_TRUE(error) << name;
      EXPECT_EQ(error->kind, ExtractError::Kind::TooLarge) << name << ": " << error->display();
    }
  }
}

// Each PDF goes through the text job and both picture jobs; a bomb is
// refused by the guard in a child whose address space is capped at 1 GiB.
class BadPdf : public BadInput {
 protected:
  static std::optional<ExtractError> run_all(const std::string& label, const std::string& bytes) {
    const std::vector<std::uint8_t> input = bytes_of(bytes);
    // The flags describe two pages, the first with text and the second without. The picture job
    // with false and index 0 thus asks for page 2 as a scan, and with true and index 0 for the
    // figure on page 1.
    const std::vector<bool> flags = {true, false};
    const std::vector<std::pair<std::string_view, std::string>> jobs = {
        {"extract", "pdf"},
        {kPdfPlanJob, encode_scan_params(ScanOptions{}, flags, false, 0)},
        {kPdfImageJob, encode_scan_params(ScanOptions{}, flags, false, 0)},
        {kPdfImageJob, encode_scan_params(ScanOptions{}, flags, true, 0)},
    };
    // Only the first error is kept, in the order of the list, so the text job's refusal hides
    // those of the later ones. The remaining jobs still run, and their exit and error are checked
    // all the same.
    std::optional<ExtractError> first;
    for (const auto& [job, params] : jobs) {
      const std::string what = label + " (" + std::string(job) + ")";
      const WorkerRun r = run_job(what, job, params, input, scaled(20s));
      EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << what << " (signal or kill " << r.end.code << ")";
      EXPECT_EQ(r.end.code, 0) << what;
      if (!r.reply) {
        EXPECT_NE(r.reply.error().kind, ExtractError::Kind::Timeout) << what;
        EXPECT_NE(r.reply.error().message, kWorkerFaultMessage) << what;
        if (!first) first = r.reply.error();
      }
    }
    return first;
  }
};

TEST_F(BadPdf, TruncationsAndMutations) {
  std::mt19937 rng(20261216);
  for (const char* name : {"text3.pdf", "scan_mixed.pdf", "objstm.pdf", "img2pdf_palette4.pdf"}) {
    const std::string base = testing::pdf_fixture_text(name);
    for (int k = 0; k < 6; ++k) {
      const std::size_t cut = rng() % base.size();
      // The returned error is ignored: run_all has already checked that each child exited cleanly
      // and in time, and damaged files may give either outcome.
      run_all(std::string(name) + " cut at " + std::to_string(cut), base.substr(0, cut));
    }
    for (int k = 0; k < 10; ++k) {
      std::string mutated = base;
      // The set is made of digits, delimiters and the letters of PDF keywords such as obj,
      // endstream and xref, so that changes tend to alter numbers and structure instead of just
      // breaking the syntax. Letters that occur twice are drawn more often.
      static constexpr std::string_view kBytes = "0123456789 <>[]/()RobjendstreamxrefF\xFF";
      for (int c = 0; c < 1 + static_cast<int>(rng() % 6); ++c) {
        const std::size_t at = rng() % mutated.size();
        mutated[at] = kBytes[rng() % kBytes.size()];
      }
      run_all(std::string(name) + " mutation " + std::to_string(k), mutated);
    }
  }
}

TEST_F(BadPdf, BombsAreRefusedByTheGuard) {
  for (const char* name : {"bomb_flate.pdf", "bomb_lzw.pdf", "bomb_a85.pdf", "bomb_a85_raw.pdf", "bomb_objstm.pdf",
                           "hidden_bomb.pdf"}) {
    const std::optional<ExtractError> error = run_all(name, testing::pdf_fixture_text(name));
    ASSERT_TRUE(error) << name;
    // The six files must report the same size, one byte over the budget. The error thus depends on
    // the budget and not on how far a stream would have grown.
    EXPECT_EQ(*error, ExtractError::too_large(kPdfStreamBudget + 1, kPdfStreamBudget)) << name;
  }
  // The decoded image has a cap of its own, apart from the stream budget, and the numbers in the
  // error show which of the two was reached.
  const std::optional<ExtractError> image = run_all("image bomb", testing::pdf_fixture_text("image_bomb.pdf"));
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, ExtractError::too_large(kPdfImageMaxBytes + 1, kPdfImageMaxBytes));
}

TEST_F(BadPdf, HostileStructures) {
  for (const char* name : {"loop_tree.pdf", "loop_parent.pdf", "self_form.pdf", "broken_xref.pdf", "overflow_size.pdf",
                           "damaged_tree.pdf"}) {
    // No particular error is asked for. What counts is that run_all does not accept a timeout, so
    // a reader that follows a loop in the structure without end fails here.
    run_all(name, testing::pdf_fixture_text(name));
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
