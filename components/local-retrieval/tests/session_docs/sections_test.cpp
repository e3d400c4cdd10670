// Cutting session documents into titled sections, and building and reading
// the indexed documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::CV_NAME;
using testing::CV_TEXT;
using testing::JD_NAME;
using testing::JD_TEXT;

struct Titled {
  std::string title;
  std::string text;
  bool operator==(const Titled&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Titled& t) { return os << "{\"" << t.title << "\", \"" << t.text << "\"}"; }

std::vector<Titled> titled(std::string_view text, std::string_view name = "doc") {
  std::vector<Titled> out;
  const auto sections = split_into_sections({name, text});
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(sections[i].ordinal, i);
    EXPECT_EQ(sections[i].document, name);
    out.push_back({sections[i].title, sections[i].text});
  }
  return out;
}

const std::string ACME = "Experience · Acme Corp · Berlin · Senior Engineer · 2019 – 2022";
const std::string GLOBEX = "Experience · Globex · Munich · Engineer · 2016 – 2019";

TEST(SplitIntoSections, CvFollowsItsHeadingsTitleLinesBulletsAndLabels) {
  const std::vector<Titled> want = {
      {"", "Jane Doe"},
      {"", "jane@example.com | +49 123 456"},
      {"Summary", "Backend engineer with eight years of building payment platforms and data pipelines in Berlin."},
      {"Experience", "Acme Corp · Berlin"},
      {"Experience", "Senior Engineer · 2019 – 2022"},
      {ACME, "Built the payment system that settles two million transfers a day"},
      {ACME, "Led a team of five engineers across three time zones"},
      {ACME, "Designed the database schema for ledger accounts"},
      {"Experience", "Globex · Munich"},
      {"Experience", "Engineer · 2016 – 2019"},
      {GLOBEX, "Wrote the fraud scoring service in Go for the company's card business and its alert pipeline."},
      {"Education", "B.Sc. Computer Science, TU Munich, 2016"},
      {"Education · B.Sc. Computer Science, TU Munich, 2016", "Graduated with honours; thesis on stream processing."},
      {"Technical Skills", "Languages: Go, Rust, Python, C++"},
      {"Technical Skills", "Databases: PostgreSQL, Kafka"},
      {"Projects", "Ledger simulator: an open-source tool that replays bank statements."},
      {"Certifications", "AWS Certified Solutions Architect"},
  };
  EXPECT_EQ(titled(CV_TEXT, CV_NAME), want);
}

TEST(SplitIntoSections, JobDescriptionWithCarriageReturnsAndAnOrdinaryAmpersandLine) {
  const std::vector<Titled> want = {
      {"", "Payments Platform Engineer"},
      {"About The Role", "We are hiring an engineer to own the settlement services of our payments platform and its ledger."},
      {"What You Will Do", "Run the database migrations of the ledger"},
      {"What You Will Do", "Keep settlement latency under one second"},
      {"Skills", "Go, Rust, Kafka and Terraform in production."},
      {"Nice To Have", "Benefits & Perks"},
      {"Nice To Have · Benefits & Perks", "Thirty days of leave."},
  };
  EXPECT_EQ(titled(JD_TEXT, JD_NAME), want);
}

TEST(HeadingKind, CasedColonEndedAndLetterSpacedFormsWithinFortyBytes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SKILLS:", "Skills"},
      {"Skills", "Skills"},
      {"S KILLS", "Skills"},
      {"  W ORK E XPERIENCE ::  ", "Work Experience"},
      {"Technical Skills", "Technical Skills"},
      {"PROFESSIONAL   EXPERIENCE", "Professional Experience"},
      {"about the role", "About The Role"},
      {"What    we    are    looking    for", "What We Are Looking For"},  // 35 bytes
      {"What       we       are       looking       for", std::nullopt},  // 47 bytes
      {"Skills & Tools", std::nullopt},
      {"A Summary", std::nullopt},  // a lone capital glues only to capitals
      {"Skills: Go, Rust", std::nullopt},
      {"Education 2016", std::nullopt},
      {":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(heading_kind(line), want) << line;
}

TEST(SectionLineHelpers, BulletsTitleLinesAndLabels) {
  for (const auto& [line, bullet] : std::vector<std::pair<std::string, bool>>{
           {"• one", true}, {"   - two", true}, {"* three", true}, {"– four", true}, {"▪five", true},
           {"◦ six", true}, {"-5 degrees", false}, {"*bold*", false}, {"plain", false}}) {
    EXPECT_EQ(is_bullet_line(line), bullet) << line;
  }
  EXPECT_EQ(bullet_text("  •–*◦▪Built it  "), "Built it");
  EXPECT_EQ(bullet_text("- - nested"), "- nested");  // a space ends the marks

  EXPECT_EQ(normalize_title_line("  Software Engineer   Acme Corp      2019 – 2022 "),
            "Software Engineer · Acme Corp · 2019 – 2022");
  EXPECT_EQ(normalize_title_line("one  two\tthree"), "one two three");

  for (const auto& [text, label] : std::vector<std::pair<std::string, bool>>{
           {"Languages: English, German", true},
           {"Tools I use every day: vim", false},  // five words before the colon
           {"Time:12", false},
           {"Note: ", true}}) {
    EXPECT_EQ(is_label_line(text), label) << text;
  }

  for (const auto& [text, title] : std::vector<std::pair<std::string, bool>>{
           {"", false},
           {"Acme Corp · Berlin", true},
           {"Graduated with honours.", false},
           {"Languages: Go", false},
           {"one two three four five six seven eight", true},
           {"one two three four five six seven eight nine", false},
           {"Staff Engineer at a company building payment rails | Berlin | 2019 – 2022", true},
           {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
            "seventeen eighteen nineteen twenty | twenty-one",
            false}}) {
    EXPECT_EQ(looks_like_title_line(text), title) << text;
  }
}

TEST(SplitIntoSections, BodiesWithFewerThanThreeLettersOrDigitsVanish) {
  const std::vector<Titled> want = {{"Skills · --", "abc"}};
  EXPECT_EQ(titled("Skills\n--\n\n1.\n\n• ab\n• abc\n"), want);
  EXPECT_TRUE(titled("\n\n  \n--\n").empty());
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string hundred_char_sentence(int k) {
  std::string s = (k < 10 ? "Sentence 0" : "Sentence ") + std::to_string(k) +
                  " lorem ipsum dolor sit amet consectetur adipiscing";
  s.resize(98, 'x');
  return s + ".";  // 99 characters, and the joining space makes 100
}

TEST(SplitIntoSections, LongProseIsCutAtSentenceEndsUnderOneTitle) {
  std::string text = "Summary\n";
  for (int k = 0; k < 15; ++k) text += hundred_char_sentence(k) + "\n";
  const auto sections = split_into_sections({"cv", text});
  ASSERT_EQ(sections.size(), 3U);
  const std::size_t sentences[] = {7, 7, 1};
  int first = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sections[i].title, "Summary");
    EXPECT_EQ(sections[i].ordinal, i);
    std::string want;
    for (std::size_t k = 0; k < sentences[i]; ++k) want += (k ? " " : "") + hundred_char_sentence(first++);
    EXPECT_EQ(sections[i].text, want);
  }

  // One sentence longer than the limit stays whole; a body of exactly the
  // limit (counted in characters, not bytes) is one section.
  const std::string long_sentence(900, 'a');
  EXPECT_EQ(titled(long_sentence + ". " + long_sentence).size(), 2U);
  EXPECT_EQ(titled(long_sentence).size(), 1U);
  std::string umlauts;
  for (int i = 0; i < 6; ++i) umlauts += repeat("ä", 98) + ". ";
  umlauts += repeat("ä", 100);  // 700 characters in 1400 bytes
  EXPECT_EQ(titled(umlauts).size(), 1U);
  EXPECT_EQ(titled(umlauts + "ä").size(), 2U);
}

TEST(SplitIntoSections, BulletsContinueOnDeeperOrLowerCaseLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"• Led a team\n    of five\n• Next", {"Led a team of five", "Next"}},
      {"• Led a team\nof five engineers", {"Led a team of five engineers"}},
      {"• Led a team.\nof five engineers", {"Led a team.", "of five engineers"}},
      {"• Goals:\nship it", {"Goals:", "ship it"}},
      {"  • Led a team\n  of five", {"Led a team of five"}},
      {"  • Led a team\n  Five of us", {"Led a team", "Five of us"}},
      {"• Led a team\n    • nested item", {"Led a team", "nested item"}},
      {"• Led a team\n\n    of five", {"Led a team", "of five"}},  // a blank line ends the bullet
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : split_into_sections({"doc", c.text})) got.push_back(s.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SplitIntoSections, LabelLineNeverJoinsTheParagraphBefore) {
  const std::vector<Titled> want = {
      {"", "Fluent in several languages and happy to work across teams"},
      {"", "languages: English, German, French, Spanish, Italian, Dutch, Polish"},
  };
  EXPECT_EQ(titled("Fluent in several languages and happy to work across teams\n"
                   "languages: English, German, French, Spanish, Italian, Dutch, Polish\n"),
            want);
  // Without the label, the lower-case line continues the paragraph.
  EXPECT_EQ(titled("Fluent in several languages and happy to work across\nteams and time zones").size(), 1U);
}

TEST(SplitIntoSections, ThirdTitleLineInARowStartsANewEntryList) {
  const std::vector<Titled> want = {
      {"Experience", "Acme Corp"},
      {"Experience", "Berlin"},
      {"Experience", "Senior Engineer"},
      {"Experience · Senior Engineer", "Built things"},
  };
  EXPECT_EQ(titled("Experience\nAcme Corp\nBerlin\nSenior Engineer\n• Built things\n"), want);
}

TEST(SplitIntoSections, DocumentWithoutHeadingsStillGivesSections) {
  const auto sections = split_into_sections({"notes", "Jane Doe\nSoftware engineer who likes systems.\n• Writes Go\n"});
  ASSERT_EQ(sections.size(), 3U);
  EXPECT_EQ(sections[0].title, "");
  EXPECT_EQ(section_embedding_text(sections[0]), "Jane Doe");
  EXPECT_EQ(sections[1].title, "Jane Doe");
  EXPECT_EQ(section_embedding_text(sections[1]), "Jane Doe: Software engineer who likes systems.");
  EXPECT_EQ(sections[2].title, "Jane Doe");
}

TEST(SessionDocsIndex, EmbedsEverySectionOnceInDocumentOrder) {
  std::vector<std::string> seen;
  auto docs = session_docs_index(std::vector<SessionDocument>{{CV_NAME, CV_TEXT}, {JD_NAME, JD_TEXT}},
                                 [&](std::string_view text) -> testing::EmbedResult {
                                   seen.emplace_back(text);
                                   return std::vector<float>{static_cast<float>(seen.size())};
                                 });
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 24U);
  ASSERT_EQ(docs->embeddings.size(), 24U);
  ASSERT_EQ(docs->words.size(), 24U);
  EXPECT_EQ(docs->sections[16].document, CV_NAME);
  EXPECT_EQ(docs->sections[17].document, JD_NAME);
  EXPECT_EQ(docs->sections[17].ordinal, 0U);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], section_embedding_text(docs->sections[i]));
    EXPECT_EQ(docs->embeddings[i], std::vector<float>{static_cast<float>(i + 1)});
    EXPECT_EQ(docs->words[i], content_words(seen[i]));
  }
  EXPECT_EQ(seen[5], ACME + ": Built the payment system that settles two million transfers a day");
}

TEST(SessionDocsIndex, FirstEmbeddingErrorIsReturnedAsItIs) {
  int calls = 0;
  auto docs = session_docs_index(std::vector<SessionDocument>{{CV_NAME, CV_TEXT}},
                                 [&](std::string_view) -> std::expected<std::vector<float>, int> {
                                   if (++calls == 3) return std::unexpected(42);
                                   return std::vector<float>{1.0F};
                                 });
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error(), 42);
  EXPECT_EQ(calls, 3);
}

TEST(SessionDocsNeighbours, SectionsBesideOneOfTheSameDocument) {
  const SessionDocs docs = testing::cv_and_jd();
  struct Case {
    std::string_view document;
    std::size_t ordinal;
    NeighbourTexts want;
  };
  const std::vector<Case> cases = {
      {CV_NAME, 1, {"Jane Doe", docs.sections[2].text}},
      {CV_NAME, 0, {std::nullopt, "jane@example.com | +49 123 456"}},
      {CV_NAME, 16, {docs.sections[15].text, std::nullopt}},  // the next document is not a neighbour
      {JD_NAME, 0, {std::nullopt, docs.sections[18].text}},
      {CV_NAME, 17, {}},
      {"other.pdf", 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(session_docs_neighbours(docs, c.document, c.ordinal), c.want) << c.ordinal;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
