/*
 * Adjusts a list of search hits around ranking: reorders it by outside scores, moves test files
 * back or mixes them in, and adds extra hits from recently used folders. RecentFolders supplies
 * those folders, recording the directory of a top hit, and hit_directory gives both sides the same
 * notion of a directory. The list functions take the hits by value and return the new list. The
 * last function instead reads from the store the texts on either side of a chunk.
 */
#include "local-retrieval/search/shaping.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "local-retrieval/search/classifiers.hpp"
#include "search/ordering.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

// "src/a/b.cpp" gives "src/a", "/b.cpp" gives an empty directory, and "b.cpp" gives nullopt. The
// result is a view into the argument, which must outlive it.
std::optional<std::string_view> hit_directory(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return relative_path.substr(0, slash);
}

void RecentFolders::touch_top_hit(std::span<const SearchHit> hits) {
  if (hits.empty()) return;
  const auto dir = hit_directory(hits.front().relative_path);
  // Files without a directory leave the list unchanged.
  if (!dir || dir->empty()) return;
  RecentFolder entry{hits.front().source_id, std::string(*dir)};
  // Removing an equal entry before the insert keeps each folder once and moves a revisited one to
  // the front; the cut below then drops the oldest.
  remove_key(entry);
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > CAPACITY) entries.resize(CAPACITY);
}

void RecentFolders::remove_key(const RecentFolder& entry) { std::erase(entries, entry); }

// Scores pair with hits by index and only set the order; they are not stored in the hits. If the
// counts differ, the incoming order stands and only the cut to top_k applies. With scores 0.2,
// NaN, 0.9 and top_k 2, the third hit comes first, then the first.
std::vector<SearchHit> search_attach_scores(std::vector<SearchHit> hits, std::span<const double> scores,
                                            std::size_t top_k) {
  if (scores.size() == hits.size()) {
    std::vector<std::size_t> order(hits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting indices keeps each score matched to its hit, and stability leaves equal scores in
    // their incoming order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return search_order::higher_first_nan_last(scores[a], scores[b]);
    });
    std::vector<SearchHit> sorted;
    sorted.reserve(hits.size());
    for (auto i : order) sorted.push_back(std::move(hits[i]));
    hits = std::move(sorted);
  }
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

// No hit is dropped, and each group keeps its own order.
std::vector<SearchHit> search_demote_test_paths(std::vector<SearchHit> hits, std::string_view query) {
  std::vector<SearchHit> tests, others;
  for (auto& h : hits) (is_test_path(h.relative_path) ? tests : others).push_back(std::move(h));
  std::vector<SearchHit> out;
  out.reserve(tests.size() + others.size());
  if (!query_mentions_tests(query)) {
    std::move(others.begin(), others.end(), std::back_inserter(out));
    std::move(tests.begin(), tests.end(), std::back_inserter(out));
    return out;
  }
  // For a query that mentions tests the groups alternate, test first: T1, T2 and O1, O2, O3 become
  // T1, O1, T2, O2, O3.
  for (std::size_t i = 0; i < std::max(tests.size(), others.size()); ++i) {
    if (i < tests.size()) out.push_back(std::move(tests[i]));
    if (i < others.size()) out.push_back(std::move(others[i]));
  }
  return out;
}

std::vector<SearchHit> search_merge_extra_hits(std::vector<SearchHit> hits, std::span<const SearchHit> extra,
                                               std::span<const RecentFolder> recent) {
  // Without recent folders no extra hit could qualify, so the list returns as it came.
  if (recent.empty()) return hits;
  std::unordered_set<std::string> seen;
  for (const auto& h : hits) seen.insert(hit_key(h));
  std::size_t added = 0;
  for (const auto& h : extra) {
    // Only hits really added count towards the limit; skipped ones use up nothing.
    if (added >= EXTRA_HITS_MAX) break;
    const auto dir = hit_directory(h.relative_path);
    // A path without a slash has no directory to match, so such a hit is never added.
    if (!dir) continue;
    const bool in_recent = std::any_of(recent.begin(), recent.end(), [&](const RecentFolder& f) {
      return f.source_id == h.source_id && f.directory == *dir;
    });
    // Inserting marks the key seen, so an extra list that repeats a hit adds it once.
    if (!in_recent || !seen.insert(hit_key(h)).second) continue;
    hits.push_back(h);
    ++added;
  }
  return hits;
}

DbResult<NeighbourTexts> search_neighbour_chunks(RetrievalStore& store, std::string_view source_id,
                                                 std::string_view chunk_id, const Pins& pins) {
  // The join finds rows of the same file one ordinal before or after the given chunk. An unknown
  // chunk yields no rows, and so a result with neither text set.
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT n.ordinal - c.ordinal, n.text, n.version_added, n.version_removed "
                                            "FROM chunks c JOIN chunks n ON n.source_id = c.source_id AND "
                                            "n.relative_path = c.relative_path AND n.ordinal IN (c.ordinal - 1, "
                                            "c.ordinal + 1) WHERE c.source_id = ?1 AND c.id = ?2"));
  st.bind(1, source_id).bind(2, chunk_id);
  NeighbourTexts out;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    const std::int64_t delta = st.integer(0);
    std::string text = st.text(1);
    const std::int64_t added = st.integer(2);
    const auto removed = st.opt_integer(3);
    // Column read errors surface here, before any of the values is used.
    LR_TRY(st.check());
    // Neighbours outside the pinned version are skipped; if several rows for one side are visible,
    // the last one read stays.
    if (!chunk_visible(pins, source_id, added, removed)) continue;
    (delta == -1 ? out.previous : out.next) = std::move(text);
  }
  return out;
}

}  // namespace bv::local_retrieval
