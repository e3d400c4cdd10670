// Text-recognition rows, the hard page list and the two JSON columns.
#include <gtest/gtest.h>

#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

TEST(StoreHardPages, JoinKeepsKnownReasonsAndSplitDropsMalformedItems) {
  EXPECT_EQ(join_comma_list({{3, "table"}, {7, "figure"}, {9, "smudge"}}), "3:table,7:figure");
  EXPECT_EQ(join_comma_list({}), "");
  struct Case {
    const char* text;
    std::vector<HardPage> pages;
  };
  const Case cases[] = {
      {"4:table,x:figure,,5:", {{4, "table"}, {5, ""}}},
      {"3:table, 7:figure", {{3, "table"}}},
      {"007:unclear", {{7, "unclear"}}},
      {"2:table:x", {{2, "table:x"}}},
      {"+8:no_text,+:table,-1:table,4294967296:table,4294967295:x", {{8, "no_text"}, {4294967295U, "x"}}},
      {"", {}},
      {"5,6:figure,", {{6, "figure"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_comma_list(c.text), c.pages) << c.text;
}

TEST(StoreOcrJson, ReadersAreStrictAndWritersRoundTrip) {
  std::vector<std::string> texts = {"say \"hi\"", "back\\slash\ttab", "Größe – ok", ""};
  auto json = page_texts_json(texts);
  EXPECT_EQ(parse_page_texts(json), texts);
  EXPECT_EQ(page_texts_json({}), "[]");
  for (const char* bad : {"\"a\"", "{}", "[1]", "[\"a\",", "not json"}) EXPECT_EQ(parse_page_texts(bad), std::nullopt) << bad;

  CloudPages pages{"vision-1", {{2, "two"}, {5, "five"}}};
  EXPECT_EQ(cloud_pages_json(pages), R"({"model_id":"vision-1","pages":[{"page":2,"text":"two"},{"page":5,"text":"five"}]})");
  EXPECT_EQ(parse_cloud_pages_text(cloud_pages_json(pages)), pages);
  EXPECT_EQ(parse_cloud_pages_text(R"({"extra":1,"pages":[{"text":"t","page":1,"x":null}],"model_id":"m"})"),
            (CloudPages{"m", {{1, "t"}}}));
  // An unknown key is skipped however often it comes, at any depth.
  EXPECT_EQ(parse_cloud_pages_text(R"({"x":1,"model_id":"m","x":[{"x":2}],"pages":[{"y":0,"page":3,"y":{},"text":"t"}]})"),
            (CloudPages{"m", {{3, "t"}}}));
  for (const char* bad : {R"({"model_id":"m","model_id":"n","pages":[]})", R"({"model_id":"m"})",
                          R"({"model_id":"m","pages":[{"page":-1,"text":"t"}]})",
                          R"({"model_id":"m","pages":[{"page":1.5,"text":"t"}]})",
                          R"({"model_id":"m","pages":[{"page":4294967296,"text":"t"}]})",
                          R"({"model_id":"m","pages":[{"page":1,"text":"t","text":"u"}]})"}) {
    EXPECT_EQ(parse_cloud_pages_text(bad), std::nullopt) << bad;
  }
}

// The first waiting row's file, none when none waits.
std::optional<OcrJob> next_waiting(RetrievalStore& store) {
  auto next = store_next_ocr_waiting_after(store, 0);
  EXPECT_TRUE(next.has_value());
  if (!next || !*next) return std::nullopt;
  return (*next)->job;
}

class StoreOcr : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<RetrievalStore>(testing::open_or_die(dir_.path() / STORE_FILE_NAME));
    ASSERT_OK(store_upsert_source(*store_, "s", "S", "local_only"));
    ASSERT_OK(store_upsert_source(*store_, "kb", "KB", "full"));
  }
  testing::TempDir dir_;
  std::unique_ptr<RetrievalStore> store_;
};

TEST_F(StoreOcr, QueueReadAndRequeueFollowTheContentHash) {
  EXPECT_EQ(next_waiting(*store_), std::nullopt);
  EXPECT_TRUE(*store_queue_ocr(*store_, "kb", "k.pdf", "h0"));  // synced bases are never offered
  EXPECT_TRUE(*store_queue_ocr(*store_, "s", "a.pdf", "h1"));
  EXPECT_TRUE(*store_queue_ocr(*store_, "s", "b.pdf", "h2"));
  OcrJob a{"s", "a.pdf", "h1"};
  EXPECT_EQ(next_waiting(*store_), a);

  OcrReadResult result{"tesseract", {{1, "table"}, {2, "blurry"}}, {"page one", "page two"}, 1, 0};
  EXPECT_TRUE(*store_finish_ocr(*store_, a, result));
  EXPECT_FALSE(*store_queue_ocr(*store_, "s", "a.pdf", "h1")) << "same content stays read";
  EXPECT_TRUE(*store_any_ocr_read(*store_));
  EXPECT_EQ(next_waiting(*store_)->relative_path, "b.pdf");
  auto stored = *store_ocr_result(*store_, a);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (OcrStoredPages{{"page one", "page two"}, std::nullopt, {{1, "table"}}}));

  CloudPages cloud{"vision", {{1, "cloud page one"}}};
  EXPECT_TRUE(*store_save_cloud_pages(*store_, a, cloud, {}));
  EXPECT_EQ(*store_ocr_cloud_pages(*store_, a), cloud);
  EXPECT_EQ(*store_cloud_pages_of_source(*store_, "s"), std::vector<CloudPages>{cloud});
  EXPECT_EQ(store_hard_files_page(*store_, "s", std::nullopt, 500)->size(), 0U);

  // New content: back of the queue with every result gone; old results miss.
  EXPECT_TRUE(*store_queue_ocr(*store_, "s", "a.pdf", "h9"));
  EXPECT_EQ(testing::scalar(store_->db(), "SELECT ifnull(engine, 'N') || hard_pages || ifnull(page_texts, 'N') || "
                                          "ifnull(cloud_pages, 'N') || state FROM ocr_files WHERE relative_path = 'a.pdf'"),
            "NNNwaiting");
  EXPECT_FALSE(*store_finish_ocr(*store_, a, result));
  EXPECT_FALSE(*store_requeue_ocr(*store_, a));
  EXPECT_EQ(next_waiting(*store_)->relative_path, "b.pdf");
  EXPECT_EQ(*store_ocr_content_hash(*store_, "s", "a.pdf"), "h9");
  EXPECT_TRUE(*store_ocr_file_exists(*store_, "s", "a.pdf", "h9"));
  EXPECT_FALSE(*store_ocr_file_exists(*store_, "s", "a.pdf", "h1"));

  // Revoked folders leave the queue.
  testing::exec(store_->db(), "UPDATE sources SET revoked_at = datetime('now') WHERE id = 's'");
  EXPECT_EQ(next_waiting(*store_), std::nullopt);
}

TEST_F(StoreOcr, UnreadableStoredJsonReadsAsEmptyAndHardFilesPageFilters) {
  testing::exec(store_->db(),
                "INSERT INTO ocr_files (source_id, relative_path, content_hash, state, hard_pages, page_texts, "
                "cloud_pages) VALUES "
                "('s', 'a.pdf', 'h', 'read', '2:figure', '{\"no\":1}', '{\"model_id\":\"m\",\"pages\":[]}'),"
                "('s', 'b.pdf', 'h', 'read', 'x:figure', NULL, 'garbage'),"
                "('s', 'c.pdf', 'h', 'read', '', NULL, NULL),"
                "('s', 'd.pdf', 'h', 'waiting', '1:table', NULL, NULL);");
  auto a = *store_ocr_result(*store_, OcrJob{"s", "a.pdf", "h"});
  EXPECT_EQ(*a, (OcrStoredPages{{}, std::nullopt, {{2, "figure"}}}));
  EXPECT_TRUE(store_cloud_pages_of_source(*store_, "s")->empty());
  EXPECT_EQ(*store_hard_files_page(*store_, "s", std::nullopt, 10),
            (std::vector<HardFileRow>{{"a.pdf", {{2, "figure"}}}, {"b.pdf", {}}}));
  EXPECT_EQ(*store_hard_files_page(*store_, "s", std::string("a.pdf"), 10), (std::vector<HardFileRow>{{"b.pdf", {}}}));
  EXPECT_EQ(*store_prune_ocr_files(*store_, "s", {"a.pdf"}), 3U);
  EXPECT_EQ(*store_prune_ocr_files(*store_, "s", {}), 1U);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
