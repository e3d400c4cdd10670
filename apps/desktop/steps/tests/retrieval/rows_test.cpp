// The retrieval service's and the stores' one-to-one steps: the top hits,
// pair scores, store rows to result records, the bundle's source, estimate
// texts, rescan paths, cached document ids and the kept list.
#include <gtest/gtest.h>

#include "steps/retrieval.hpp"

namespace bv::steps {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;

// Each id is its own position, "0" to "4", so the last id kept shows that the hits come from the
// front and in order.
TEST(SearchHits, TakeKeepsTheFirstN) {
  std::vector<lr::SearchHit> hits(5);
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].id = std::to_string(i);
  auto got = take_search_hits(hits, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].id, "2");
  // Asking for more than there are is no error: 9 of 5 gives the whole list back unchanged.
  EXPECT_EQ(take_search_hits(hits, 9), hits);
  EXPECT_TRUE(take_search_hits(hits, 0).empty());
}

// Both scorers log what they were asked, so the test sees the order of the calls and where they
// stop as well as the returned scores.
TEST(PairScores, ScoresInOrderOrTheFirstFailuresText) {
  const TextPair pairs[] = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  std::vector<std::string> asked;
  auto scored = next_pair_score(pairs, [&](std::string_view a, std::string_view b) -> inference::RerankResult<double> {
    asked.push_back(std::string(a) + std::string(b));
    // The score follows from how many calls came before, 1/10, then 2/10, then 3/10, so a skipped,
    // repeated or reordered pair would change the list.
    return static_cast<double>(asked.size()) / 10;
  });
  ASSERT_TRUE(scored);
  EXPECT_EQ(*scored, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(asked, (std::vector<std::string>{"ab", "cd", "ef"}));

  asked.clear();
  scored = next_pair_score(pairs, [&](std::string_view a, std::string_view) -> inference::RerankResult<double> {
    asked.emplace_back(a);
    // The second of three pairs fails. The score already made for "a" is not returned: the caller
    // gets the error's text in place of a list.
    if (a == "c") return std::unexpected(inference::RerankError::inference("pair model produced no logit"));
    return 0.5;
  });
  ASSERT_FALSE(scored);
  EXPECT_EQ(scored.error(), inference::RerankError::inference("pair model produced no logit").text());
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "c"}));  // the batch ends at the failure
  // No pairs is a success with an empty list, not an error.
  EXPECT_EQ(next_pair_score({}, [](std::string_view, std::string_view) { return inference::RerankResult<double>(1.0); }),
            std::vector<double>{});
}

TEST(StoreRows, ConversionsKeepOrderAndFields) {
  // Each row keeps its id (the next page reads below it) and why its request
  // never left, in the words the page reads.
  const std::vector<lr::EgressRow> egress = {
      {"2026-12-16 01:02:03", "api.example", "outbound", 1200, "speech", "content", 9, 0},
      {"2026-12-16 01:02:04", "models.example", "inbound", -1, "download", "model", 8, 0},
      {"2026-12-16 01:02:05", "models.example", "outbound", 40, "download", "model", 7, 1},
      {"2026-12-16 01:02:06", "models.example", "outbound", 40, "download", "model", 5, 2},
  };
  // Matched to the rows above by position. The last number of a row selects the word: 0 gives an
  // empty text, 1 "no_connection" and 2 "no_secure_connection".
  const std::string not_sent[] = {"", "", "no_connection", "no_secure_connection"};
  const auto ledger = collect_egress_ledger_rows(egress);
  ASSERT_EQ(ledger.size(), egress.size());
  for (std::size_t i = 0; i < ledger.size(); ++i) {
    EXPECT_EQ(ledger[i].occurred_at, egress[i].occurred_at);
    EXPECT_EQ(ledger[i].destination, egress[i].destination);
    EXPECT_EQ(ledger[i].direction, egress[i].direction);
    EXPECT_EQ(ledger[i].byte_count, egress[i].byte_count);
    EXPECT_EQ(ledger[i].purpose, egress[i].purpose);
    EXPECT_EQ(ledger[i].category, egress[i].category);
    EXPECT_EQ(ledger[i].id, egress[i].id);
    EXPECT_EQ(ledger[i].not_sent, not_sent[i]);
  }

  // The paths go in against alphabetical order, b.env before a.txt, so a conversion that sorted
  // them would fail here.
  const auto masked = collect_masked_file_rows({{"b.env", {"api_key", "password"}}, {"a.txt", {}}});
  ASSERT_EQ(masked.size(), 2u);
  EXPECT_EQ(masked[0].relative_path, "b.env");
  EXPECT_EQ(masked[0].kinds, (std::vector<std::string>{"api_key", "password"}));
  EXPECT_EQ(masked[1].relative_path, "a.txt");

  // Page 3 stands before page 1 for the same reason: pages keep the order the store gave them. A
  // file without pages still gets its record, with an empty list.
  const auto hard = collect_hard_file_rows({{"scan.pdf", {{3, "table"}, {1, "figure"}}}, {"x.png", {}}});
  ASSERT_EQ(hard.size(), 2u);
  EXPECT_EQ(hard[0].relative_path, "scan.pdf");
  EXPECT_EQ(hard[0].pages, (std::vector<records::HardPage>{{3, "table"}, {1, "figure"}}));
  EXPECT_TRUE(hard[1].pages.empty());
}

// The first two ids are near misses, one longer and one in other case, and must both be passed
// over. Of the two exact matches the earlier one wins, which display_path tells apart.
TEST(BundleSource, FirstSourceWithThatIdExactly) {
  std::vector<lr::SourceSummary> sources(4);
  sources[0].id = "kb-1x";
  sources[1].id = "KB-1";
  sources[2].id = "kb-1";
  sources[2].display_path = "first";
  sources[3].id = "kb-1";
  sources[3].display_path = "second";
  auto got = find_bundle_source(sources, "kb-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_path, "first");
  // "kb" begins several of the ids, yet a prefix is no match.
  EXPECT_FALSE(find_bundle_source(sources, "kb"));
  EXPECT_FALSE(find_bundle_source({}, ""));
}

// The index's digits are repeated and cut at 2100 characters, so the tail depends on the digit
// count. Eight digits fit 262 times (2096) and leave 4, hence "5678" followed by "1234"; three
// digits fit exactly 700 times and the twenty of the largest index 105 times, so those end on a
// whole number.
TEST(EstimateTexts, ExactlyTwentyOneHundredCharactersPerIndex) {
  struct Case {
    std::uint64_t index;
    std::string_view tail;
  } cases[] = {{0, "0000"}, {7, "7777"}, {123, "123"}, {12345678, "5678" "1234"}, {18446744073709551615u, "51615"}};
  for (const Case& c : cases) {
    const std::string s = repeat_to_2100_chars(c.index);
    const std::string digits = std::to_string(c.index);
    EXPECT_EQ(s.size(), kSyntheticTextChars);
    EXPECT_TRUE(s.starts_with(digits + digits)) << c.index;
    EXPECT_TRUE(s.ends_with(c.tail)) << c.index << " " << s.substr(s.size() - 8);
  }
  // The range leaves out its end: 9 to 12 gives the texts of 9, 10 and 11. Equal or reversed
  // bounds give no texts.
  const auto texts = synthetic_estimate_texts(9, 12);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], repeat_to_2100_chars(9));
  EXPECT_EQ(texts[2], repeat_to_2100_chars(11));
  EXPECT_TRUE(synthetic_estimate_texts(5, 5).empty());
  EXPECT_TRUE(synthetic_estimate_texts(6, 2).empty());
}

TEST(RescanPaths, RelativeToTheRootAsTheWalkStoresThem) {
  const std::filesystem::path root = "/home/u/Notes";
  const std::vector<std::filesystem::path> changed = {
      "/home/u/Notes/a.md",
      "/home/u/Notes/sub/dir/b.txt",
      "/home/u/Notes/back\\slash.md",  // a legal name character on Linux
      "/home/u/Notes2/c.md",           // a sibling that shares the root's text
      "/home/u/Other/d.md",
      "/home/u/Notes",
      "/home/u/Notes/",
      "/home/u/Notes/../Other/e.md",
      "/home/u/Notes/./f.md",
      "/home/u/Notes/bad\xff.md",  // the walk leaves such names out as unreadable
      "/home/u/Notes/bad\xff/g.md",
      "/home/u/Notes/é/ü:x.md",
      "relative/h.md",
      "/home/u",
      "",
  };
  // The survivors keep the order of the input. Besides paths outside the root, the root itself is
  // dropped, and so is any path with a "." or ".." step, even ./f.md, which does lie under the
  // root.
  const std::vector<std::string> want = {"a.md", "sub/dir/b.txt", "back\\slash.md", "é/ü:x.md"};
  EXPECT_EQ(rescan_relative_paths(changed, root), want);
  // A slash at the end of the root makes no difference.
  EXPECT_EQ(rescan_relative_paths(changed, "/home/u/Notes/"), want);
}

TEST(StoreIndexes, CachedIdsAndKeptSummariesInOrder) {
  records::OriginalsIndex originals;
  originals.entries["doc-b"] = {};
  originals.entries["doc-a"] = {};
  const std::vector<std::string> ids = {"doc-b", "doc-x", "doc-a", "doc-b", ""};
  // The result follows the asked ids, not the index: doc-b comes before doc-a and appears twice
  // because it was asked for twice. Unknown and empty ids drop out.
  EXPECT_EQ(filter_cached_document_ids(ids, originals), (std::vector<std::string>{"doc-b", "doc-a", "doc-b"}));

  // Entered b first but expected a first, so the summaries do not follow the order of insertion.
  records::KeptIndex kept;
  kept.entries["conversation:b"] = {kept_conversations::KeptKind::Conversation, "b", 20, 4, 999, false};
  kept.entries["conversation:a"] = {kept_conversations::KeptKind::Conversation, "a", 10, 7, 555, true};
  const auto got = collect_kept_summaries(kept);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[0].kept_at_ms, 10u);
  EXPECT_EQ(got[0].turns, 7u);
  EXPECT_EQ(got[1].id, "b");
  EXPECT_EQ(got[1].kept_at_ms, 20u);
  EXPECT_EQ(got[1].turns, 4u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::steps
