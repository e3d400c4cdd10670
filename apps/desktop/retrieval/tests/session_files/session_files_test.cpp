// Session files: reading base64 bytes through the extraction entry into text
// or one of the seven codes, the blocking-pool delivery, and indexing the
// list for the running session with the generated embedder.
#include <filesystem>
#include <future>

#include "base/base64.hpp"
#include "base/panic.hpp"
#include "doc-extract/worker.hpp"
#include "retrieval/session_files.hpp"
#include "../passages/passages_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

// Turns an outcome into one string, so successes and refusals can be compared alike and a failed
// check prints the code it got.
std::string code_of(const SessionFileOutcome& outcome) { return outcome ? std::string("ok") : outcome.error(); }

// A one-page PDF whose page shows `shown` (nothing when empty), with its
// cross-reference table at the right offsets.
std::string one_page_pdf(const std::string& shown) {
  // For an empty text the content stream has no drawing commands at all. The file is still a valid
  // PDF, which is what sets a scanned page apart from an unreadable file.
  const std::string content = shown.empty() ? std::string() : "BT /F1 24 Tf 72 700 Td (" + shown + ") Tj ET";
  // The position in the list gives the object number, so the first entry is object 1. References
  // such as "4 0 R" rely on that order; moving an entry means renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the first digit of "N 0 obj", where a
    // reader following the table expects it.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Five objects give a count of 6, because entry 0 is the head of the free list and has a line of
  // its own.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  // An entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the letter, a
  // space and the newline. Readers find entries by multiplying, so the space before the newline
  // may not be dropped.
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Extraction runs in the build's worker program.
class SessionFileReadTest : public ::testing::Test {
 protected:
  void SetUp() override { doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false}); }
};

TEST_F(SessionFileReadTest, TheLengthLimitComesBeforeDecoding) {
  // Not base64 at all: only a decode can tell, so the first was decoded.
  EXPECT_EQ(code_of(read_session_file("cv.txt", std::string(kSessionFileBase64Max, '!'))), "session_files.unreadable");
  // One character more of the same invalid text gives another code, so the length was judged
  // before any decoding.
  EXPECT_EQ(code_of(read_session_file("cv.txt", std::string(kSessionFileBase64Max + 1, '!'))),
            "session_files.too_large");
  // Near misses of aGVsbG8=, the base64 of hello: padding left off, a newline at the end, a
  // character from the URL alphabet, and nine characters where the length must be a multiple of
  // four. Decoding is strict, so none is repaired.
  for (std::string_view bad : {"aGVsbG8", "aGVsbG8=\n", "aGVs-G8=", "aGVsbG9=="})
    EXPECT_EQ(code_of(read_session_file("cv.txt", bad)), "session_files.unreadable") << bad;
}

TEST_F(SessionFileReadTest, EachExtractionRefusalGivesItsCode) {
  // A file of nothing but white space counts as empty just like one of zero bytes. The big text is
  // one byte over 5 MiB, and scan.pdf is well formed but shows no text.
  const struct {
    std::string name, bytes, code;
  } cases[] = {
      {"empty.txt", "", "session_files.empty"},
      {"blank.txt", "  \n\t\n", "session_files.empty"},
      {"tool.exe", "MZ\x90\x00 a program", "session_files.unsupported_type"},
      {"old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old word", 17), "session_files.old_word_format"},
      {"big.txt", std::string(5 * 1024 * 1024 + 1, 'a'), "session_files.too_large"},
      {"broken.pdf", "%PDF-1.4 then nothing that reads", "session_files.unreadable"},
      {"scan.pdf", one_page_pdf(""), "session_files.scanned_pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(read_session_file(c.name, base64_encode(c.bytes))), c.code) << c.name;
}

TEST_F(SessionFileReadTest, TextAndPdfFilesGiveTheirTextAndTheNameIsOnlyALabel) {
  // The path in the name is not followed: the text returned is that of the bytes passed in.
  auto text = read_session_file("../../../../etc/passwd.txt", base64_encode(std::string_view("Jane Doe, engineer\n")));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->text, "Jane Doe, engineer\n");
  // Plain text has no pages, so the count is absent and not zero.
  EXPECT_EQ(text->pages_total, std::nullopt);

  auto pdf = read_session_file("cv.pdf", base64_encode(one_page_pdf("Jane Doe builds compilers")));
  ASSERT_TRUE(pdf.has_value()) << pdf.error();
  EXPECT_NE(pdf->text.find("Jane Doe builds compilers"), std::string::npos) << pdf->text;
  EXPECT_EQ(pdf->pages_total, std::optional<std::uint32_t>(1));
  EXPECT_EQ(pdf->pages_used, std::optional<std::uint32_t>(1));
  // A successful read writes no code key, so a reader of the JSON can tell it from a refusal by
  // that key.
  EXPECT_EQ(records::to_json(*pdf).find("\"code\""), std::string::npos);
}

TEST_F(SessionFileReadTest, ThePoolDeliversTheReadAndAFailedReadAsUnreadable) {
  webview_shell::TaskRuntime runtime;
  auto run = [&](std::function<SessionFileOutcome()> work) {
    std::promise<SessionFileOutcome> delivered;
    // The callback refers to the promise on this stack frame; the wait on the next statement keeps
    // the frame in place until the outcome has been delivered.
    deliver_session_file_read(runtime, std::move(work),
                              [&](SessionFileOutcome outcome) { delivered.set_value(std::move(outcome)); });
    return delivered.get_future().get();
  };
  // A panic in the work must still lead to a delivery, otherwise the caller would wait forever. It
  // arrives as the same code as a file that cannot be read.
  EXPECT_EQ(code_of(run([]() -> SessionFileOutcome { panic("the reader broke"); })), "session_files.unreadable");

  std::promise<SessionFileOutcome> delivered;
  read_session_file_on_pool(runtime, "notes.md", base64_encode(std::string_view("# Notes\nhello")),
                            [&](SessionFileOutcome outcome) { delivered.set_value(std::move(outcome)); });
  auto outcome = delivered.get_future().get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->text, "# Notes\nhello");
}

class SessionFilesIndexTest : public PassagesTest {
 protected:
  // Copies the shared pointer while the lock is held, so the set stays valid after the lock is
  // released. Null means that no set is held, which differs from a set with no sections.
  std::shared_ptr<const local_retrieval::SessionDocs> held() { return **state_->session_files.lock(); }
};

// Two headed parts, so that indexing gives at least two sections; the test that ends a session
// midway needs a second one.
const std::vector<records::SessionFileArg> kCv = {
    {"cv.txt", "Education\nBSc in Computer Science, University of Leeds.\n\nSkills\nC++, SQL and compilers.\n"}};
const std::vector<records::SessionFileArg> kJob = {
    {"job.txt", "Responsibilities\nMaintain the build system and review code.\n"}};

TEST_F(SessionFilesIndexTest, OutsideASessionNothingIsIndexed) {
  EXPECT_EQ(index_session_files(*app_, *state_, kCv).error(), kSessionFilesNoSession);
  EXPECT_EQ(held(), nullptr);
  // The session is checked before the embedder is loaded, so a refused call costs no model load.
  EXPECT_FALSE(state_->embedder.is_loaded());
}

TEST_F(SessionFilesIndexTest, EachIndexReplacesTheSetAndSessionsAndForgetDropIt) {
  run_in_child([this] {
    load_engine();
    diagnostics_on();
    ASSERT_TRUE(state_->begin_live_session().has_value());
    auto cv = index_session_files(*app_, *state_, kCv);
    ASSERT_TRUE(cv.has_value()) << cv.error();
    EXPECT_GE(*cv, 2u);
    ASSERT_NE(held(), nullptr);
    EXPECT_EQ(held()->size(), *cv);

    // Starts as a failure, so the assertion below fails if the captured call never assigned a
    // result.
    Result<std::uint64_t> job = fail("not run");
    const std::string diagnostics = stderr_of([&] { job = index_session_files(*app_, *state_, kJob); });
    ASSERT_TRUE(job.has_value());
    // The whole output must be this one line, ending in the section count the call returned. It
    // holds no file name and no text.
    EXPECT_EQ(diagnostics, fmt::format("[SF-01] 1 {}\n", *job));
    ASSERT_NE(held(), nullptr);
    EXPECT_EQ(held()->size(), *job);
    // No section of cv.txt is left, so the second call replaced the set and did not add to it.
    for (const auto& section : held()->sections) EXPECT_EQ(section.document, "job.txt");

    // Begun again without an end in between: the new session must not inherit the files of the one
    // before.
    ASSERT_TRUE(state_->begin_live_session().has_value());
    EXPECT_EQ(held(), nullptr);

    auto empty = index_session_files(*app_, *state_, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, 0u);
    // An empty list is indexed like any other and leaves a set of size 0, not a null pointer.
    ASSERT_NE(held(), nullptr);
    EXPECT_EQ(held()->size(), 0u);

    ASSERT_TRUE(index_session_files(*app_, *state_, kCv).has_value());
    ASSERT_TRUE(session_files_forget(*state_).has_value());
    EXPECT_EQ(held(), nullptr);
  });
}

TEST_F(SessionFilesIndexTest, WithoutTheEmbedderTheFilesGoUnindexedAtOnceAndItsDownloadIsAsked) {
  // The embedder is not here and its download would hang: a session that
  // starts does not wait for it.
  std::filesystem::remove_all(model_dir(ModelId::Embedder));
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // Each fetch waits here until the promise is set. The shared future is captured by value because
  // the hook may run more than once, and an ordinary future can be waited on for its value by one
  // owner only.
  before_fetch_ = [released](const egress::FetchRequest&) { released.wait(); };
  ASSERT_TRUE(state_->begin_live_session().has_value());
  // Cleared after the session began, so that exactly one event can be expected from the index
  // call.
  clear_records();
  auto indexed = std::async(std::launch::async, [&] { return index_session_files(*app_, *state_, kCv); });
  const bool answered = indexed.wait_for(60s) == std::future_status::ready;
  // Released before the assertion: the future from std::async waits for its task when it is
  // destroyed, so a failing test would otherwise hang here.
  release.set_value();
  ASSERT_TRUE(answered) << "the index waited on the embedder's download";
  const auto result = indexed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the embedder is not on this computer yet");
  EXPECT_EQ(held(), nullptr);
  const auto heard = events();
  // One event and no more: several sections need the embedder, but it is asked for once.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].name, "models:needed");
  EXPECT_NE(heard[0].json.find("embedder"), std::string::npos) << heard[0].json;
}

TEST_F(SessionFilesIndexTest, ASessionThatEndsWhileItsFilesAreEmbeddedKeepsNone) {
  ASSERT_TRUE(state_->begin_live_session().has_value());
  int embedded = 0;
  // The capture stops after the first section is embedded.
  auto ended_midway = index_session_files(*state_, kCv, [&](std::string_view) -> Result<inference::Embedding> {
    if (++embedded == 1) {
      EXPECT_TRUE(state_->end_live_session().has_value());
    }
    return inference::Embedding(inference::kEmbeddingDim, 0.5f);
  });
  // The second section was still embedded after the session had ended, so the end is noticed
  // afterwards, before the set is stored; the result is then refused and nothing is kept.
  EXPECT_GE(embedded, 2);
  EXPECT_EQ(ended_midway.error(), kSessionFilesNoSession);
  EXPECT_EQ(held(), nullptr);

  // A session that stays keeps what it embedded.
  ASSERT_TRUE(state_->begin_live_session().has_value());
  auto kept = index_session_files(*state_, kCv, [](std::string_view) -> Result<inference::Embedding> {
    // A constant vector is enough, since nothing is searched here, but it has the length that real
    // embeddings have.
    return inference::Embedding(inference::kEmbeddingDim, 0.5f);
  });
  ASSERT_TRUE(kept.has_value()) << kept.error();
  ASSERT_NE(held(), nullptr);
  EXPECT_EQ(held()->size(), *kept);
}

TEST_F(SessionFilesIndexTest, APoisonedPinOrFilesLockIsNamed) {
  poison(state_->session_files);
  EXPECT_EQ(session_files_forget(*state_).error(), "session files lock poisoned");
  poison(state_->session_pin);
  // Both locks are poisoned by now and the pin is the one named, so it is met first. Forgetting
  // the files above was tried before the pin was poisoned, so its error is due to the files lock
  // alone.
  EXPECT_EQ(index_session_files(*app_, *state_, kCv).error(), "session pin lock poisoned");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
