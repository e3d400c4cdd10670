// Storing what text recognition read: outcomes and issues, stale results,
// cloud pages joined with the engine's, the live pin's purge bound, masked
// storage of the readings and bounds on far page numbers.
#include <thread>

#include "kept_ocr/ocr_fixture.hpp"

namespace bv::local_retrieval::testing {
namespace {
namespace BV_UNITY_ID {

const std::string kSecondPage =
    "Customer interviews pointed to onboarding as the main source of confusion, so the design group rewrote "
    "the first run guide and cut the number of setup steps from nine to four.";
const std::string kKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

TEST(OcrJoinPageTexts, CloudPagesReplaceOrExtendTheEnginePages) {
  const std::vector<std::string> pages = {"one", "two", "three"};
  const std::vector<HardPage> hard = {{2, "figure"}, {3, "table"}, {5, "unclear"}};
  struct Case {
    std::vector<CloudPage> cloud;
    std::vector<std::string> texts;
    std::vector<HardPage> hard;
  };
  const std::vector<Case> cases = {
      {{}, pages, hard},
      {{{2, "cloud two"}, {5, "cloud five\n"}}, {"one", "cloud two\n", "three", "", "cloud five\n"}, {{3, "table"}}},
      {{{1, ""}}, {"\n", "two", "three"}, hard},
      // Page 0 is no page; pages far past the document are not pages of it.
      {{{0, "zero"}, {10'001, "far"}, {4'000'000'000U, "farther"}}, pages, hard},
      {{{10'000, "last"}}, {}, hard},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const JoinedPages joined = ocr_join_page_texts(pages, hard, cases[i].cloud);
    if (i == 4) {
      ASSERT_EQ(joined.texts.size(), 10'000U);
      EXPECT_EQ(joined.texts.back(), "last\n");
    } else {
      EXPECT_EQ(joined.texts, cases[i].texts) << i;
    }
    EXPECT_EQ(joined.hard_pages, cases[i].hard) << i;
  }
  // Within the engine's pages any page number counts.
  const std::vector<std::string> many(10'005, "page");
  EXPECT_EQ(ocr_join_page_texts(many, {}, std::vector<CloudPage>{{10'003, "x"}}).texts[10'002], "x\n");
  EXPECT_EQ(ocr_store_outcome_text(OcrStoreOutcome::Indexed), "indexed");
  EXPECT_EQ(ocr_store_outcome_text(OcrStoreOutcome::NoText), "no_text");
  EXPECT_EQ(ocr_store_outcome_text(OcrStoreOutcome::Stale), "stale");
}

class OcrResults : public OcrQueueTest {
 protected:
  OcrEngineResult reading(const OcrJob& job, std::vector<std::string> pages, std::vector<HardPage> hard = {}) {
    OcrEngineResult r;
    r.file = job;
    r.pages = std::move(pages);
    r.engine = "engine-a";
    r.hard_pages = std::move(hard);
    r.low_confidence_pages = 2;
    return r;
  }
  OcrCloudResult cloud(const OcrJob& job, std::vector<CloudPage> pages) { return {job, "model-x", std::move(pages)}; }
  std::string row_column(const std::string& name, const std::string& path = "scan.pdf") {
    return q("SELECT IFNULL(" + name + ", 'NULL') FROM ocr_files WHERE relative_path = '" + path + "'");
  }
};

TEST_F(OcrResults, BlankOrNonEnglishReadingsRemoveTheFileWithAnIssue) {
  const OcrJob job = queue_at("scan.pdf", "h1");
  EXPECT_EQ(finish(reading(job, {kEnglish})), OcrStoreOutcome::Indexed);
  EXPECT_GT(live_chunks("scan.pdf"), 0);
  EXPECT_EQ(issue_of("scan.pdf"), "<no row>");

  EXPECT_EQ(finish(reading(job, {"  ", "\n\t"})), OcrStoreOutcome::NoText);
  EXPECT_EQ(live_chunks("scan.pdf"), 0);
  EXPECT_EQ(issue_of("scan.pdf"), "skipped|no text was found when it was read|no_text");
  EXPECT_EQ(row_of("scan.pdf"), "read|0|engine-a+chunker-11+extract-6+ocr-1");
  EXPECT_EQ(row_column("low_confidence_pages"), "2");

  EXPECT_EQ(finish(reading(job, {kGerman})), OcrStoreOutcome::NoText);
  EXPECT_EQ(issue_of("scan.pdf"),
            "skipped|Can't be searched yet: documents are searched in English only for now|not_english");
  // A later reading with text clears the issue.
  EXPECT_EQ(finish(reading(job, {kEnglish})), OcrStoreOutcome::Indexed);
  EXPECT_EQ(issue_of("scan.pdf"), "<no row>");
}

TEST_F(OcrResults, AResultForAFileThatChangedOrAFolderThatWentIsStale) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"queued again at a new hash", [&] { ASSERT_OK(store_queue_ocr(db(), kSource, "scan.pdf", "h2")); }},
      {"row removed", [&] { ASSERT_OK(store_delete_ocr_file(db(), kSource, "scan.pdf")); }},
      {"folder revoked", [&] { ASSERT_OK(store_revoke_folder(db(), kSource)); }},
      {"source deleted", [&] { exec(raw(), "DELETE FROM sources"); }},
  };
  for (const auto& c : cases) {
    exec(raw(), "DELETE FROM ocr_files; DELETE FROM sources; DELETE FROM embedding_cache");
    ASSERT_OK(store_upsert_source(db(), kSource, root_.string(), "local_only"));
    ASSERT_OK(store_set_root_path(db(), kSource, root_.string()));
    const OcrJob job = queue_at("scan.pdf", "h1");
    c.change();
    EXPECT_EQ(finish(reading(job, {kEnglish})), OcrStoreOutcome::Stale) << c.name;
    EXPECT_EQ(q("SELECT COUNT(*) FROM chunks"), "0") << c.name;
    EXPECT_EQ(q("SELECT COUNT(*) FROM embedding_cache"), "0") << c.name;
    EXPECT_EQ(q("SELECT COUNT(*) FROM ocr_files WHERE state = 'read'"), "0") << c.name;
    EXPECT_EQ(q("SELECT COUNT(*) FROM file_issues"), "0") << c.name;
  }
}

TEST_F(OcrResults, CloudPagesJoinTheEngineReadingAndReplaceTheirHardPages) {
  const OcrJob job = queue_at("scan.pdf", "h1");
  // Before the engine has read the file.
  EXPECT_EQ(finish_cloud(cloud(job, {{2, kSecondPage}})), OcrStoreOutcome::Stale);
  EXPECT_EQ(row_column("cloud_pages"), "NULL");

  EXPECT_EQ(finish(reading(job, {kEnglish, "", kEnglish}, {{2, "figure"}, {3, "table"}, {5, "unclear"}})),
            OcrStoreOutcome::Indexed);
  EXPECT_EQ(finish_cloud(cloud(job, {{5, "A first reading of page five."}, {2, "draft"}})), OcrStoreOutcome::Indexed);
  EXPECT_EQ(finish_cloud(cloud(job, {{2, kSecondPage}, {5, kSecondPage}})), OcrStoreOutcome::Indexed);
  EXPECT_EQ(row_column("cloud_pages"), "{\"model_id\":\"model-x\",\"pages\":[{\"page\":2,\"text\":\"" + kSecondPage +
                                       "\"},{\"page\":5,\"text\":\"" + kSecondPage + "\"}]}");
  EXPECT_EQ(row_column("hard_pages"), "3:table");
  // The engine's own reading stays as it was.
  EXPECT_EQ(row_of("scan.pdf"), "read|0|engine-a+chunker-11+extract-6+ocr-1");
  EXPECT_EQ(row_column("page_texts"), "[\"" + kEnglish + "\",\"\",\"" + kEnglish + "\"]");

  const auto pages = column(raw(), "SELECT IFNULL(page, 1) || ':' || read_with_cloud FROM chunks WHERE "
                                   "version_removed IS NULL ORDER BY ordinal");
  ASSERT_FALSE(pages.empty());
  bool cloud_chunk = false;
  for (const auto& p : pages) {
    const bool from_cloud = p == "2:1" || p == "5:1";
    EXPECT_TRUE(from_cloud || p == "1:0" || p == "3:0") << p;
    cloud_chunk = cloud_chunk || from_cloud;
  }
  EXPECT_TRUE(cloud_chunk);
  EXPECT_NE(q("SELECT group_concat(text, ' ') FROM chunks WHERE version_removed IS NULL").find("onboarding"),
            std::string::npos);

  // A later engine reading of the same content keeps the cloud pages.
  EXPECT_EQ(finish(reading(job, {kEnglish, "", kEnglish}, {{2, "figure"}, {3, "table"}})), OcrStoreOutcome::Indexed);
  EXPECT_EQ(row_column("hard_pages"), "3:table");
  EXPECT_NE(q("SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL AND read_with_cloud = 1 AND text LIKE "
              "'%onboarding%'"),
            "0");
}

TEST_F(OcrResults, ALivePinBoundsThePurgeAskedUnderTheLock) {
  const OcrJob job = queue_at("scan.pdf", "h1");
  EXPECT_EQ(finish(reading(job, {kEnglish})), OcrStoreOutcome::Indexed);
  const std::int64_t pinned = std::stoll(q("SELECT current_version FROM sources"));
  bool locked_when_asked = false;
  PurgeBound bound = [&]() -> std::optional<std::int64_t> {
    // Another thread finds the lock taken.
    std::thread([&] { locked_when_asked = !store_->try_lock().has_value(); }).join();
    return pinned;
  };
  EXPECT_EQ(finish(reading(job, {kSecondPage}), bound), OcrStoreOutcome::Indexed);
  EXPECT_TRUE(locked_when_asked);
  const std::string removed = "SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL";
  // The pinned view still reads the first text.
  EXPECT_NE(q(removed), "0");
  EXPECT_EQ(finish(reading(job, {kEnglish + " " + kSecondPage}), bound), OcrStoreOutcome::Indexed);
  EXPECT_NE(q(removed), "0");
  // Without a pin every soft-removed row goes.
  EXPECT_EQ(finish(reading(job, {kEnglish})), OcrStoreOutcome::Indexed);
  EXPECT_EQ(q(removed), "0");
}

TEST_F(OcrResults, ReadingsHoldingSecretsAreStoredMasked) {
  const OcrJob job = queue_fixture("mixed.pdf");
  const std::string page = kEnglish + " The deploy key is " + kKey + " for now.";
  EXPECT_EQ(finish(reading(job, {page, "", kEnglish}, {{2, "figure"}})), OcrStoreOutcome::Indexed);
  const std::string texts = row_column("page_texts", "mixed.pdf");
  EXPECT_EQ(texts.find(kKey), std::string::npos);
  EXPECT_NE(texts.find("[secret removed]"), std::string::npos);
  EXPECT_EQ(q("SELECT kinds FROM masked_files"), "an AWS access key id");
  const std::string chunks_before = q("SELECT group_concat(text, '|') FROM chunks WHERE version_removed IS NULL");
  EXPECT_EQ(chunks_before.find(kKey), std::string::npos);

  // The plan hands out what was stored.
  auto plan = ocr_plan_cloud_reading(*store_, job);
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ((*plan)->page_texts.front().find(kKey), std::string::npos);

  // A cloud reading of another page: the stored cloud text is masked, the
  // engine page's chunks are as before and its masked kind is kept.
  EXPECT_EQ(finish_cloud(cloud(job, {{2, kSecondPage + " Token " + kToken + "."}})), OcrStoreOutcome::Indexed);
  const std::string cloud_pages = row_column("cloud_pages", "mixed.pdf");
  EXPECT_EQ(cloud_pages.find(kToken), std::string::npos);
  EXPECT_NE(cloud_pages.find("[secret removed]"), std::string::npos);
  EXPECT_EQ(q("SELECT kinds FROM masked_files"), "a GitHub token; an AWS access key id");
  const std::string chunks_after = q("SELECT group_concat(text, '|') FROM chunks WHERE version_removed IS NULL");
  EXPECT_EQ(chunks_after.find(kToken), std::string::npos);
  EXPECT_EQ(chunks_after.find(kKey), std::string::npos);
  EXPECT_NE(chunks_after.find("The deploy key is [secret removed] for now."), std::string::npos);
}

TEST_F(OcrResults, PagesFarPastTheDocumentStayBounded) {
  const OcrJob job = queue_at("scan.pdf", "h1");
  EXPECT_EQ(finish(reading(job, {kEnglish, kEnglish}, {{4'294'967'295U, "table"}, {1, "no_text"}})),
            OcrStoreOutcome::Indexed);
  EXPECT_EQ(row_column("hard_pages"), "4294967295:table,1:no_text");
  std::vector<CloudPage> far;
  for (std::uint32_t p : {4'294'967'295U, 4'000'000'000U, 10'001U, 0U}) far.push_back({p, "far away"});
  far.push_back({2, kSecondPage});
  EXPECT_EQ(finish_cloud(cloud(job, far)), OcrStoreOutcome::Indexed);
  EXPECT_EQ(row_column("cloud_pages"), "{\"model_id\":\"model-x\",\"pages\":[{\"page\":2,\"text\":\"" + kSecondPage +
                                       "\"}]}");
  EXPECT_EQ(row_column("hard_pages"), "4294967295:table,1:no_text");
  EXPECT_EQ(q("SELECT MAX(IFNULL(page, 1)) FROM chunks WHERE version_removed IS NULL"), "2");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval::testing
