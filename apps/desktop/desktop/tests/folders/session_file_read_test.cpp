// session_file_read through the command table: the length limit before any
// decoding, strict base64, each kind of file told by its first bytes or its
// name, the first ten pages of a long PDF, and every refusal answered as the
// {"code": ...} record rather than a text. PDF and DOCX files are made here.
#include <fmt/format.h>

#include <fstream>

#include "base/base64.hpp"
#include "doc-extract/worker.hpp"
#include "folder_commands.hpp"
#include "inference/tests/support.hpp"
#include "retrieval/session_files.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

// A PDF of `pages` pages, page k showing "Page k of the plan", with its
// cross-reference table at the right offsets.
std::string pdf_of_pages(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int k = 1; k <= pages; ++k) {
    const int page = static_cast<int>(objects.size()) + 1;
    const std::string content = fmt::format("BT /F1 18 Tf 72 700 Td (Page {} of the plan) Tj ET", k);
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                  "/Resources << /Font << /F1 3 0 R >> >> >>",
                                  page + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    kids += fmt::format("{} 0 R ", page);
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// A Word package with one paragraph, zipped by Python's zipfile.
std::string docx_of(const fs::path& dir, const std::string& paragraph) {
  const fs::path out = dir / "made.docx";
  const std::string script = R"PY(
import sys, zipfile
body = '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>' + sys.argv[2] + '</w:t></w:r></w:p></w:body></w:document>'
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr("word/document.xml", body)
)PY";
  EXPECT_EQ(inference::testing::run_program({BV_PYTHON, "-c", script, out.string(), paragraph}), 0);
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SessionFileRead : public ::testing::Test {
 protected:
  void SetUp() override { doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false}); }

  std::string read(const std::string& name, const std::string& base64) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    webview_shell::Reply reply([answer](webview_shell::Answer a) { answer->set_value(answer_text(a)); });
    const std::string body = records::to_json(records::Json{{"fileName", name}, {"bytesBase64", base64}});
    webview_shell::Invocation inv{"session_file_read", webview_shell::JsonBody{body}, {}, "main"};
    EXPECT_TRUE(dispatch::dispatch_command(*table_, app_, std::move(inv), reply));
    if (future.wait_for(2min) != std::future_status::ready) return "no answer";
    return future.get();
  }
  std::string read_bytes(const std::string& name, std::string_view bytes) { return read(name, base64_encode(bytes)); }
  static std::string code(std::string_view code) { return fmt::format(R"(error {{"code":"{}"}})", code); }

  retrieval::testing::TempDir dir_;
  webview_shell::StateRegistry state_;
  webview_shell::TaskRuntime runtime_;
  dispatch::AppHandle app_{state_, runtime_};
  std::shared_ptr<const dispatch::CommandTable> table_ = detail::app_commands();
};

TEST_F(SessionFileRead, TheLengthIsCheckedBeforeDecodingAndTheBase64MustBeStrict) {
  // Not base64 at all: only a decoding tells, so the longest text is decoded.
  EXPECT_EQ(read("cv.txt", std::string(retrieval::kSessionFileBase64Max, '!')), code("session_files.unreadable"));
  EXPECT_EQ(read("cv.txt", std::string(retrieval::kSessionFileBase64Max + 1, '!')), code("session_files.too_large"));
  EXPECT_EQ(read("cv.txt", "aGVsbG8"), code("session_files.unreadable"));  // "hello" without its padding
  EXPECT_EQ(read("cv.txt", ""), code("session_files.empty"));
  // 5 MiB and one byte decode within the text limit and are refused after.
  const std::string over = base64_encode(std::string(5'242'881, 'a'));
  ASSERT_LE(over.size(), retrieval::kSessionFileBase64Max);
  EXPECT_EQ(read("cv.txt", over), code("session_files.too_large"));
  // A wrong argument type is the frame's text, not a record.
  const std::string body = R"({"fileName":"cv.txt","bytesBase64":7})";
  auto answer = std::make_shared<std::promise<std::string>>();
  webview_shell::Reply reply([answer](webview_shell::Answer a) { answer->set_value(answer_text(a)); });
  EXPECT_TRUE(dispatch::dispatch_command(*table_, app_, {"session_file_read", webview_shell::JsonBody{body}, {}, "main"},
                                         reply));
  const std::string typed = answer->get_future().get();
  EXPECT_EQ(typed.rfind("error \"invalid args `bytesBase64` for command `session_file_read`: ", 0), 0u) << typed;
}

TEST_F(SessionFileRead, TheKindComesFromTheFirstBytesAndPlainTextFromTheName) {
  const struct {
    std::string name, bytes, answer;
  } cases[] = {
      {"notes.TXT", "Senior engineer\n", R"({"text":"Senior engineer\n","pagesTotal":null,"pagesUsed":null})"},
      {"cv.pdf", "Senior engineer\n", code("session_files.unsupported_type")},
      {"old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old word", 17), code("session_files.old_word_format")},
      {"deck.docx", std::string("PK\x03\x04", 4) + std::string(40, '\0') + "ppt/presentation.xml",
       code("session_files.unsupported_type")},
      {"blank.md", " \n\t\n", code("session_files.empty")},
      {"cv.txt", std::string("hel\0lo", 6), code("session_files.unsupported_type")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_bytes(c.name, c.bytes), c.answer) << c.name;

  const Json docx = records::parse_call_args(read_bytes("cv.docx", docx_of(dir_.path(), "Jane Doe builds compilers")))
                        .value_or(Json());
  EXPECT_NE(docx["text"].get<std::string>().find("Jane Doe builds compilers"), std::string::npos) << docx;
  EXPECT_TRUE(docx["pagesTotal"].is_null());
}

TEST_F(SessionFileRead, ALongPdfGivesItsFirstTenPages) {
  const std::string answer = read_bytes("plan.pdf", pdf_of_pages(25));
  const Json long_pdf = records::parse_call_args(answer).value_or(Json());
  ASSERT_TRUE(long_pdf.is_object()) << answer;
  EXPECT_EQ(long_pdf["pagesTotal"], 25);
  EXPECT_EQ(long_pdf["pagesUsed"], 10);
  const std::string text = long_pdf["text"].get<std::string>();
  EXPECT_NE(text.find("Page 10 of the plan"), std::string::npos) << text;
  EXPECT_EQ(text.find("Page 11 of the plan"), std::string::npos) << text;

  const Json short_pdf = records::parse_call_args(read_bytes("plan.pdf", pdf_of_pages(3))).value_or(Json());
  EXPECT_EQ(short_pdf["pagesTotal"], 3);
  EXPECT_EQ(short_pdf["pagesUsed"], 3);
  EXPECT_EQ(read_bytes("plan.pdf", "%PDF-1.4 then nothing that reads"), code("session_files.unreadable"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
