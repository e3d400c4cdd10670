#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "core-algo/chunking/prose_chunker.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::core_algo;

// n distinct words "w0 w1 ..." (optionally prefixed) joined by single spaces.
std::string words(std::size_t n, const std::string& prefix = "w") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += prefix + std::to_string(i);
  }
  return s;
}

std::size_t word_count(const std::string& s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!ws && !in) ++n;
    in = !ws;
  }
  return n;
}

std::vector<TextChunk> chunks_of(std::vector<std::string_view> pages) {
  auto r = chunk_markdown_text(pages);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<TextChunk>{});
}

TEST(ProseChunker, BlankInputGivesNothingAndOneWordGivesOneChunk) {
  EXPECT_FALSE(chunk_markdown_text({}).has_value());
  std::vector<std::string_view> blank = {" \n\t", "\u3000\r\n"};
  EXPECT_FALSE(chunk_markdown_text(blank).has_value());
  auto one = chunk_single_text("hello");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].text, "hello");
  EXPECT_TRUE((*one)[0].heading_path.empty());
  EXPECT_EQ((*one)[0].context_header, "");
  EXPECT_EQ((*one)[0].page, 1u);
  EXPECT_FALSE((*one)[0].multi_page);
  EXPECT_EQ((*one)[0].id, text_chunk_id("hello", 0));
}

TEST(ProseChunker, SmallSectionsStayTogetherUnderTheirCommonHeading) {
  auto c = chunk_single_text("# Guide\n\nIntro text.\n\n## Install\n\nRun it.");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].text, "# Guide\n\nIntro text.\n\n## Install\n\nRun it.");
  EXPECT_EQ((*c)[0].heading_path, std::vector<std::string>{"Guide"});
  EXPECT_EQ((*c)[0].context_header, "Guide");
}

TEST(ProseChunker, SectionsOfTwoHundredWordsAreCutAtHeadings) {
  std::string doc = "# A\n\n" + words(250, "a") + "\n\n# B\n\n" + words(250, "b");
  auto c = chunks_of({doc});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "# A\n\n" + words(250, "a"));
  EXPECT_EQ(c[1].text, "# B\n\n" + words(250, "b"));
  EXPECT_EQ(c[0].heading_path, std::vector<std::string>{"A"});
  EXPECT_EQ(c[1].heading_path, std::vector<std::string>{"B"});
  EXPECT_NE(c[0].id, c[1].id);
}

TEST(ProseChunker, ContinuationChunkStartsWithTheHeadingTrail) {
  std::string doc = "# Guide\n\n## Install\n\n" + words(300, "p") + "\n\n" + words(300, "q");
  auto c = chunks_of({doc});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "# Guide\n\n## Install\n\n" + words(300, "p"));
  EXPECT_EQ(c[1].text, "# Guide\n\n## Install\n\n" + words(300, "q"));
  EXPECT_EQ(c[1].heading_path, (std::vector<std::string>{"Guide", "Install"}));
  EXPECT_EQ(c[1].context_header, "Guide \u203a Install");
}

TEST(ProseChunker, HeadingBeforeACutMovesToTheNextChunk) {
  // 450 words, then a heading whose section is 100 words: the cut happens at
  // the paragraph after it and the heading line goes along with it.
  std::string doc = words(450, "a") + "\n\n## Next\n\n" + words(100, "b") + "\n\n" + words(300, "c");
  auto c = chunks_of({doc});
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].text.find("## Next"), std::string::npos);
  EXPECT_TRUE(c[1].text.starts_with("## Next\n\n" + words(100, "b"))) << c[1].text.substr(0, 40);
}

TEST(ProseChunker, HeadingAndFenceRecognition) {
  struct Case {
    const char* doc;
    std::vector<std::string> path;  // heading path of the single chunk
  };
  const Case cases[] = {
      {"####### Seven\n\ntext", {}},
      {"#Title\n\ntext", {}},
      {"###\n\ntext", {""}},
      {"para line\n# Head\n\ntext", {}},  // common prefix of [] and [Head]
      {"# Head\r\n\r\ntext\r\n", {"Head"}},
      {"````\n```\n# not a heading\n````\n\ntext", {}},
      {"```\n# inside\n``` \n\ntext", {}},  // trailing space: never closed
  };
  for (const Case& k : cases) {
    auto c = chunk_single_text(k.doc);
    ASSERT_TRUE(c.has_value()) << k.doc;
    ASSERT_EQ(c->size(), 1u) << k.doc;
    EXPECT_EQ((*c)[0].heading_path, k.path) << k.doc;
  }
  auto under_para = chunk_single_text("para line\n# Head\n\ntext");
  EXPECT_EQ((*under_para)[0].text, "para line\n\n# Head\n\ntext");
  auto crlf = chunk_single_text("# Head\r\n\r\ntext\r\n");
  EXPECT_EQ((*crlf)[0].text, "# Head\n\ntext");
  auto fence = chunk_single_text("```\n# inside\n\nstill code\n``` \n\nafter");
  EXPECT_EQ((*fence)[0].text, "```\n# inside\n\nstill code\n``` \n\nafter");
  auto unclosed = chunks_of({"```\ncode", "# Two\n\nprose"});
  ASSERT_EQ(unclosed.size(), 2u);
  EXPECT_EQ(unclosed[0].text, "```\ncode");
  EXPECT_EQ(unclosed[1].heading_path, std::vector<std::string>{"Two"});
}

TEST(ProseChunker, OverlongProseParagraphIsCutIntoBudgetedPieces) {
  std::string para;
  // Irregular spacing and line breaks are not kept in the pieces.
  for (int i = 0; i < 1150; ++i) para += (i % 7 == 0 ? "\n  " : " ") + std::string("x") + std::to_string(i);
  auto c = chunks_of({para});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(word_count(c[0].text), 500u);
  EXPECT_EQ(word_count(c[1].text), 500u);
  EXPECT_EQ(word_count(c[2].text), 150u);
  EXPECT_EQ(c[0].text.find('\n'), std::string::npos);
  EXPECT_TRUE(c[1].text.starts_with("x500 x501"));
}

TEST(ProseChunker, OverlongTableRepeatsItsHeaderOnlyWithASeparatorRow) {
  auto table = [](const char* sep) {
    std::string t = "| name | value |\n";
    t += sep;
    t += "\n";
    for (int i = 0; i < 175; ++i) t += "| k" + std::to_string(i) + " | v" + std::to_string(i) + " |\n";
    return t;
  };
  auto with_header = chunks_of({table("|---|:---:|")});
  ASSERT_GE(with_header.size(), 2u);
  for (std::size_t i = 1; i < with_header.size(); ++i) {
    EXPECT_TRUE(with_header[i].text.starts_with("| name | value |\n|---|:---:|\n| k")) << i;
  }
  for (const auto& ch : with_header) EXPECT_LE(word_count(ch.text), 550u);

  auto no_header = chunks_of({table("| x | y |")});
  ASSERT_GE(no_header.size(), 2u);
  EXPECT_TRUE(no_header[0].text.starts_with("| name | value |"));
  for (std::size_t i = 1; i < no_header.size(); ++i) EXPECT_TRUE(no_header[i].text.starts_with("| k")) << i;
}

TEST(ProseChunker, OverlongListIsCutBetweenItems) {
  std::string list;
  for (int i = 0; i < 120; ++i) list += "- item" + std::to_string(i) + " " + words(5, "i" + std::to_string(i) + "_") + "\n";
  auto c = chunks_of({list});
  ASSERT_GE(c.size(), 2u);
  std::size_t items = 0;
  for (const auto& ch : c) {
    EXPECT_TRUE(ch.text.starts_with("- item"));
    for (std::size_t p = ch.text.find("- item"); p != std::string::npos; p = ch.text.find("- item", p + 1)) ++items;
    // Every line of a piece is a whole item.
    std::size_t lines = static_cast<std::size_t>(std::count(ch.text.begin(), ch.text.end(), '\n')) + 1;
    EXPECT_EQ(word_count(ch.text), lines * 7);  // "-", the item word and five more
  }
  EXPECT_EQ(items, 120u);
}

TEST(ProseChunker, PagesAreNumberedAndNeverMergedAcross) {
  auto c = chunks_of({"first page words", "", "third page words"});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].page, 1u);
  EXPECT_EQ(c[1].page, 3u);
  EXPECT_TRUE(c[0].multi_page);
  EXPECT_TRUE(c[1].multi_page);

  // Headings of page 1 still enclose page 2.
  auto h = chunks_of({"# Top\n\n" + words(300), words(300, "z")});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].page, 2u);
  EXPECT_EQ(h[1].heading_path, std::vector<std::string>{"Top"});
  EXPECT_TRUE(h[1].text.starts_with("# Top\n\n"));
}

TEST(ProseChunker, SmallChunksMergeWithinTheBudget) {
  // A 100-word section after a 300-word one is merged into it (400 <= 550).
  std::string doc = "# A\n\n" + words(300, "a") + "\n\n# B\n\n" + words(100, "b");
  auto c = chunks_of({doc});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, doc);
  EXPECT_TRUE(c[0].heading_path.empty());
}

TEST(TextChunkId, HashesTrimmedTextBarAndOrdinal) {
  EXPECT_EQ(text_chunk_id("abc", 0), bv::sha256_hex(std::string_view("abc|0")));
  EXPECT_EQ(text_chunk_id(" \n abc\t\u3000", 0), text_chunk_id("abc", 0));
  EXPECT_NE(text_chunk_id("abc", 1), text_chunk_id("abc", 0));
  EXPECT_EQ(text_chunk_id("abc", 12), bv::sha256_hex(std::string_view("abc|12")));
}

TEST(CommonHeadingPrefix, LongestEqualLeadingRun) {
  EXPECT_EQ(common_heading_prefix({"a", "b", "c"}, {"a", "b", "d"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(common_heading_prefix({"a"}, {"b"}).empty());
  EXPECT_EQ(common_heading_prefix({"a", "b"}, {"a"}), std::vector<std::string>{"a"});
}

// Deterministic generator of markdown-ish documents: headings, fences, tables,
// lists, long and short paragraphs, CRLF and odd white space.
struct DocGen {
  std::uint64_t state;
  explicit DocGen(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::string page() {
    static const char* kPieces[] = {"# H1", "## H2 title", "###", "####### seven", "```", "~~~~", "| a | b |",
                                    "|---|---|", "- item", "* item two", "\r", "\t", "\u00a0", "\u3000", "word.",
                                    "caf\u00e9", "\u65e5\u672c"};
    std::string s;
    std::size_t lines = below(60);
    for (std::size_t i = 0; i < lines; ++i) {
      std::size_t kind = below(10);
      if (kind < 3) {
        s += kPieces[below(std::size(kPieces))];
      } else if (kind < 8) {
        std::size_t n = below(kind == 7 ? 700 : 40);
        for (std::size_t w = 0; w < n; ++w) s += (w ? " " : "") + std::string("w") + std::to_string(below(50));
      }
      s += below(5) == 0 ? "\r\n" : "\n";
    }
    return s;
  }
};

TEST(ProseChunkerProperty, GeneratedDocumentsChunkSoundly) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    DocGen g(seed);
    std::vector<std::string> owned;
    std::size_t n_pages = 1 + g.below(4);
    for (std::size_t p = 0; p < n_pages; ++p) owned.push_back(g.below(6) == 0 ? std::string(" \n") : g.page());
    std::vector<std::string_view> pages(owned.begin(), owned.end());

    auto first = chunk_markdown_text(pages);
    auto again = chunk_markdown_text(pages);
    bool all_blank = std::all_of(owned.begin(), owned.end(), [](const std::string& p) {
      return p.find_first_not_of(" \t\r\n") == std::string::npos;
    });
    ASSERT_EQ(first.has_value(), !all_blank) << "seed " << seed;
    if (!first) continue;
    ASSERT_EQ(first->size(), again->size());
    std::uint32_t last_page = 0;
    for (std::size_t i = 0; i < first->size(); ++i) {
      const TextChunk& c = (*first)[i];
      EXPECT_FALSE(c.text.empty()) << "seed " << seed;
      EXPECT_EQ(c.id, (*again)[i].id) << "seed " << seed;
      EXPECT_EQ(c.id, text_chunk_id(c.text, i));
      EXPECT_EQ(c.multi_page, n_pages != 1);
      EXPECT_GE(c.page, 1u);
      EXPECT_LE(c.page, n_pages);
      EXPECT_GE(c.page, last_page) << "pages run in document order, seed " << seed;
      last_page = c.page;
      if (n_pages == 1) {
        EXPECT_EQ(c.page, 1u);
      }
    }
  }
}

TEST(ProseChunkerProperty, ChunkTextComesFromItsOwnPage) {
  // Each page's words carry the page number, so a chunk that mixes pages shows it.
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    DocGen g(seed);
    std::vector<std::string> owned;
    std::size_t n_pages = 2 + g.below(3);
    for (std::size_t p = 0; p < n_pages; ++p) {
      std::string s;
      std::size_t paras = 1 + g.below(8);
      for (std::size_t k = 0; k < paras; ++k) {
        std::size_t n = 1 + g.below(k % 3 == 0 ? 600 : 150);
        for (std::size_t w = 0; w < n; ++w) s += (w ? " p" : "p") + std::to_string(p + 1) + "x";
        s += "\n\n";
      }
      owned.push_back(s);
    }
    std::vector<std::string_view> pages(owned.begin(), owned.end());
    auto chunks = chunk_markdown_text(pages);
    ASSERT_TRUE(chunks.has_value());
    for (const auto& c : *chunks) {
      std::string own = "p" + std::to_string(c.page) + "x";
      for (std::size_t pos = c.text.find('p'); pos != std::string::npos; pos = c.text.find('p', pos + 1)) {
        EXPECT_EQ(c.text.compare(pos, own.size(), own), 0) << "seed " << seed << " page " << c.page;
      }
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
