// From page texts to chunk items and records: blank and language tests, the
// code and prose split, chunk ids and the code language of a path.
#include "core-algo/chunking/prose_chunker.hpp"
#include "core-algo/extract/candidate_build.hpp"
#include "core-algo/text/sentences.hpp"
#include "doc-extract/pdf_guard.hpp"
#include "indexer_fixture.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

TEST(CodeLanguageOfPath, ExtensionsInAnyCase) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"a.ts", 0},     {"src/b.TSX", 0}, {"c.py", 1},  {"d.Go", 2},   {"e.rs", 3},
      {"f.JAVA", 4},   {"g.js", 255},    {"Makefile", 255}, {"h.", 255}, {"i.p\xff", 255}};
  for (const auto& [path, code] : cases) EXPECT_EQ(code_language_of_path(path), code) << path;
}

TEST(ChunkOcrPages, BlankAndLanguageTests) {
  using K = PagesChunked::Kind;
  std::string german_then_english, english_then_german;
  while (german_then_english.size() < 4500) german_then_english += kGerman + " ";
  german_then_english += std::string(6000, ' ');
  for (int i = 0; i < 40; ++i) german_then_english += kEnglish + " ";
  while (english_then_german.size() < 4500) english_then_german += kEnglish + " ";
  for (int i = 0; i < 10; ++i) english_then_german += kGerman + " ";

  const std::vector<std::tuple<std::string, std::vector<std::string>, K>> cases = {
      {"none.txt", {}, K::NoText},
      {"blank.txt", {" \n", "\t"}, K::NoText},
      {"german.txt", {kGerman}, K::NotEnglish},
      {"german-first.txt", {german_then_english}, K::NotEnglish},
      {"english-first.txt", {english_then_german}, K::Chunks},
      // Source files are never tested for language.
      {"german.py", {"# " + kGerman + "\n"}, K::Chunks},
  };
  for (const auto& [path, pages, kind] : cases) EXPECT_EQ(chunk_ocr_pages(path, pages).kind, kind) << path;
}

TEST(ChunkOcrPages, CommentLinesOutsideDeclarationsComeFirstAsProse) {
  const std::string source =
      "# Helpers of the release build.\n"
      "\n"
      "\n"
      "def add(a, b):\n"
      "    return a + b\n"
      "\n"
      "\n"
      "def sub(a, b):\n"
      "    return a - b\n"
      "\n"
      "# The end of the helpers: nothing more follows.\n";
  auto r = chunk_ocr_pages("tools/math.py", {source});
  ASSERT_EQ(r.kind, PagesChunked::Kind::Chunks);
  const auto& chunks = r.chunks.chunks;
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_FALSE(chunks.front().code_span.has_value());
  EXPECT_NE(chunks.front().text.find("nothing more follows"), std::string::npos) << chunks.front().text;
  ASSERT_TRUE(chunks.back().code_span.has_value());
  EXPECT_EQ(chunks.back().code_span->language, "python");
  for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_TRUE(chunks[i].code_span.has_value()) << i;

  // The same source in two pages is prose.
  auto two = chunk_ocr_pages("tools/math.py", {source, source});
  ASSERT_EQ(two.kind, PagesChunked::Kind::Chunks);
  for (const auto& c : two.chunks.chunks) EXPECT_FALSE(c.code_span.has_value());
}

TEST(ChunkOcrPages, SecretsAreMaskedAndTheirKindsListedOnce) {
  const std::string page = kEnglish + "\n\nkey AKIAIOSFODNN7EXAMPLE and again AKIAIOSFODNN7EXAMPLE\n";
  auto r = chunk_ocr_pages("notes.md", {page, page});
  ASSERT_EQ(r.kind, PagesChunked::Kind::Chunks);
  ASSERT_EQ(r.chunks.masked_kinds.size(), 1u);
  for (const auto& c : r.chunks.chunks) EXPECT_EQ(c.text.find("AKIA"), std::string::npos) << c.text;
}

// A PDF's headings are lines in a larger type: once read as text, each still
// heads its passage rather than starting the answer's sentence, and a
// sentence wrapped over two lines stays one.
TEST(PdfPassages, AHeadingStaysApartFromTheSentenceUnderIt) {
  std::ifstream in(generated_pdfs() / "headings.pdf", std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(pdf.empty());
  auto extracted = doc_extract::pdf_extract_text(
      std::span(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
  ASSERT_TRUE(extracted) << extracted.error().display();
  const std::string_view page = extracted->text;
  auto chunks = core_algo::chunk_markdown_text(std::span(&page, 1));
  ASSERT_TRUE(chunks && !chunks->empty()) << extracted->text;
  std::vector<std::string> sentences, answers, headings;
  for (const auto& chunk : *chunks) {
    const auto spans = core_algo::split_sentences("p", chunk.text);
    for (const auto& span : spans) sentences.push_back(span.text);
    for (const auto& c : core_algo::build_answer_candidates(spans)) {
      answers.push_back(c.text);
      headings.push_back(c.heading.value_or(""));
    }
  }
  EXPECT_EQ(sentences, (std::vector<std::string>{"Pricing", "The team plan costs ten euros a month for each\nmember, billed once a year.",
                                                 "Support", "Write to the help desk at any time."}))
      << extracted->text;
  EXPECT_EQ(answers, (std::vector<std::string>{"The team plan costs ten euros a month for each\nmember, billed once a year.",
                                               "Write to the help desk at any time."}));
  EXPECT_EQ(headings, (std::vector<std::string>{"Pricing", "Support"}));
}

TEST(ChunkRecords, IdsJoinPathAndChunkKey) {
  auto r = chunk_ocr_pages("a/notes.md", {kEnglish});
  ASSERT_EQ(r.kind, PagesChunked::Kind::Chunks);
  auto records = chunk_records("src", "a/notes.md", r.chunks.chunks, {std::vector<float>(384, 0.5f)});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, sha256_hex("a/notes.md|" + r.chunks.chunks[0].key));
  EXPECT_EQ(records[0].origin, "local_folder");
  EXPECT_EQ(records[0].ordinal, 0);
  EXPECT_FALSE(records[0].read_with_cloud);
  auto other = chunk_records("src", "b/notes.md", r.chunks.chunks, {std::vector<float>(384, 0.5f)});
  EXPECT_NE(other[0].id, records[0].id);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
