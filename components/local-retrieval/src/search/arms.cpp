#include "local-retrieval/search/arms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core-algo/extract/code_terms.hpp"
#include "core-algo/text/unicode.hpp"
#include "local-retrieval/store/sources.hpp"
#include "search/away_rows.hpp"
#include "search/chunk_rows.hpp"
#include "search/keyword_postings.hpp"
#include "search/keyword_rank.hpp"

namespace bv::local_retrieval {

using search_rows::ChunkRow;
using search_rows::read_chunk_row;

std::string_view fts_table_name(FtsTable table) {
  return table == FtsTable::Chunks ? std::string_view("chunks_fts") : std::string_view("code_terms_fts");
}

std::string fts5_quoted(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 2);
  out.push_back('"');
  for (char c : term) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string fts5_any_of(std::span<const std::string> quoted_terms) {
  std::string out;
  for (const auto& t : quoted_terms) {
    if (!out.empty()) out += " OR ";
    out += t;
  }
  return out;
}

std::vector<std::string> search_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (end > start) {
      // Lower-cased piece by piece, so the final-sigma rule sees the piece alone.
      std::string piece = core_algo::to_lowercase(query.substr(start, end - start));
      if (seen.insert(piece).second) terms.push_back(fts5_quoted(piece));
    }
  };
  core_algo::for_each_char(query, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (core_algo::is_letter_or_digit(cp)) return;
    take(at);
    start = at + len;
  });
  take(query.size());
  return terms;
}

std::string search_fts_statement(FtsTable table) {
  const std::string_view t = fts_table_name(table);
  return fmt::format("SELECT {}, {} FROM {} JOIN chunks c ON c.rowid = {}.rowid WHERE {} MATCH ?1 ORDER BY bm25({})",
                     search_rows::HEAD_COLUMNS, search_rows::TAIL_COLUMNS, t, t, t, t);
}

std::string search_fts_order_statement(FtsTable table) {
  const std::string_view t = fts_table_name(table);
  return fmt::format("SELECT rowid, bm25({}) FROM {} WHERE {} MATCH ?1 ORDER BY bm25({})", t, t, t, t);
}

namespace {

// The chunk row an index entry names; none when the entry has no row (no
// match, as in the joined statement).
DbResult<std::optional<ChunkRow>> read_ranked_row(RetrievalStore& store, std::int64_t rowid) {
  static const std::string row_text = fmt::format("SELECT {}, {} FROM chunks c WHERE c.rowid = ?1",
                                                  search_rows::HEAD_COLUMNS, search_rows::TAIL_COLUMNS);
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, row_text));
  st.bind(1, rowid);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<ChunkRow>{};
  LR_TRY_ASSIGN(ChunkRow r, read_chunk_row(st, search_rows::FTS_TAIL));
  return std::optional<ChunkRow>(std::move(r));
}

// A row the pruned pass kept, or could not read; position is its place in
// the match's row order, which is the order of equal scores.
struct PassRow {
  double score = 0.0;
  std::uint64_t position = 0;
  std::int64_t rowid = 0;
  SearchHit hit;
  std::optional<DbError> error;
};

bool ranks_first(const PassRow& a, const PassRow& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.position < b.position;
}

}  // namespace

DbResult<std::vector<RankedRow>> search_fts_ranked_full(RetrievalStore& store, FtsTable table, std::string_view match,
                                                        const Pins& pins, const Unreachable& away) {
  // Only row ids go through the sort, and a chunk row is read only when the
  // arm reaches it: sorting whole rows (texts included) by bm25 spilled
  // every matching row to temporary files once everyday words matched most
  // of the index. SQLite's sorter keeps equal scores in scan order either
  // way, so the rows come in the joined statement's order.
  // Prepared per call rather than cached: the text is built for the table.
  LR_TRY_ASSIGN(auto order, sql::Stmt::prepare(store.db(), search_fts_order_statement(table)));
  order.bind(1, match);
  std::vector<RankedRow> rows;
  while (rows.size() < ARM_LIMIT) {
    LR_TRY_ASSIGN(bool ordered, order.step());
    if (!ordered) break;
    const std::int64_t rowid = order.integer(0);
    const std::optional<double> bm25 = order.is_null(1) ? std::nullopt : std::optional(order.real(1));
    LR_TRY(order.check());
    LR_TRY_ASSIGN(auto r, read_ranked_row(store, rowid));
    if (r && search_rows::shown(*r, pins, away)) rows.push_back(RankedRow{rowid, bm25, std::move(r->hit)});
  }
  return rows;
}

DbResult<bool> store_build_keyword_postings(RetrievalStore& store, std::size_t max_rows) {
  return keyword_postings::build_step(store, std::max<std::size_t>(max_rows, 1));
}

namespace {

// The best rows of the postings walk, read in rank order until ARM_LIMIT
// visible ones are in, as the full ranking reads them (a row it cannot read
// fails the arm only when reached); when hidden rows leave fewer, the walk
// looks further. None when the side data cannot rank the question.
DbResult<std::optional<std::vector<RankedRow>>> walk_ranked(RetrievalStore& store, std::string_view match,
                                                            const Pins& pins, const Unreachable& away) {
  LR_TRY_ASSIGN(const auto below_away, search_rows::away_rows(store, away));
  const std::vector<std::uint64_t>* hidden = below_away ? &below_away->rowid_bits : nullptr;
  for (std::size_t keep = ARM_LIMIT;; keep *= 4) {
    LR_TRY_ASSIGN(auto w, keyword_postings::walk(store, match, keep, hidden));
    if (w.unusable != keyword_postings::Unusable::None) {
      keyword_postings::report_unusable(store, w.unusable);
      return std::optional<std::vector<RankedRow>>{};
    }
    std::vector<RankedRow> rows;
    for (const auto& s : w.best) {
      LR_TRY_ASSIGN(auto r, read_ranked_row(store, s.rowid));
      if (r && search_rows::shown(*r, pins, away)) rows.push_back(RankedRow{s.rowid, -1.0 * s.score, std::move(r->hit)});
      if (rows.size() == ARM_LIMIT) break;
    }
    if (rows.size() == ARM_LIMIT || w.best.size() < keep) return std::optional(std::move(rows));
  }
}

// The one-pass ranking: the best visible rows so far as a heap, the one
// ranked last on top; its score is the bar every later row must beat. Rows
// that could not be read are set aside: the full ranking fails on one only
// if it reaches it. None when the statistics cannot be ranked this way.
DbResult<std::optional<std::vector<RankedRow>>> one_pass_ranked(RetrievalStore& store, FtsTable table,
                                                                std::string_view match, const Pins& pins,
                                                                const Unreachable& away) {
  LR_TRY_ASSIGN(const auto below_away, search_rows::away_rows(store, away));
  std::vector<PassRow> kept;
  std::vector<PassRow> unread;
  std::uint64_t position = 0;
  auto admit = [&](const keyword_rank::Candidate& c) -> DbResult<keyword_rank::Bar> {
    PassRow entry{c.score, position++, c.rowid, {}, std::nullopt};
    // Below an away directory: not read, as it would not be shown.
    if (below_away && bit_set(below_away->rowid_bits, c.rowid)) {
      if (kept.size() < ARM_LIMIT) return keyword_rank::Bar{};
      return keyword_rank::Bar{true, kept.front().score};
    }
    auto r = read_ranked_row(store, c.rowid);
    if (!r) {
      entry.error = std::move(r.error());
      unread.push_back(std::move(entry));
    } else if (*r && search_rows::shown(**r, pins, away)) {
      entry.hit = std::move((*r)->hit);
      kept.push_back(std::move(entry));
      std::push_heap(kept.begin(), kept.end(), ranks_first);
      if (kept.size() > ARM_LIMIT) {
        std::pop_heap(kept.begin(), kept.end(), ranks_first);
        kept.pop_back();
      }
    }
    if (kept.size() < ARM_LIMIT) return keyword_rank::Bar{};
    return keyword_rank::Bar{true, kept.front().score};
  };
  LR_TRY_ASSIGN(bool exact, keyword_rank::run_pass(store, std::string(fts_table_name(table)), match, admit));
  if (!exact) return std::optional<std::vector<RankedRow>>{};
  std::sort_heap(kept.begin(), kept.end(), ranks_first);
  const PassRow* first_unread = nullptr;
  for (const auto& u : unread) {
    const bool reached = kept.size() < ARM_LIMIT || ranks_first(u, kept.back());
    if (reached && (first_unread == nullptr || ranks_first(u, *first_unread))) first_unread = &u;
  }
  if (first_unread != nullptr) return std::unexpected(*first_unread->error);
  std::vector<RankedRow> rows;
  rows.reserve(kept.size());
  for (auto& k : kept) rows.push_back(RankedRow{k.rowid, -1.0 * k.score, std::move(k.hit)});
  return std::optional(std::move(rows));
}

DbResult<std::vector<RankedRow>> ranked_in_snapshot(RetrievalStore& store, FtsTable table, std::string_view match,
                                                    const Pins& pins, KeywordWay* way, const Unreachable& away) {
  if (table == FtsTable::Chunks) {
    LR_TRY_ASSIGN(auto walked, walk_ranked(store, match, pins, away));
    if (walked) {
      if (way != nullptr) *way = KeywordWay::Postings;
      return std::move(*walked);
    }
  }
  LR_TRY_ASSIGN(auto passed, one_pass_ranked(store, table, match, pins, away));
  if (passed) {
    if (way != nullptr) *way = KeywordWay::OnePass;
    return std::move(*passed);
  }
  if (way != nullptr) *way = KeywordWay::Full;
  return search_fts_ranked_full(store, table, match, pins, away);
}

}  // namespace

DbResult<std::vector<RankedRow>> search_fts_ranked(RetrievalStore& store, FtsTable table, std::string_view match,
                                                   const Pins& pins, KeywordWay* way, const Unreachable& away) {
  if (table == FtsTable::Chunks) LR_TRY(keyword_postings::write_pending(store));
  // One read snapshot for the statistics, the postings and the rows: the
  // statements share its locks rather than taking their own.
  if (sqlite3_get_autocommit(store.db()) == 0) return ranked_in_snapshot(store, table, match, pins, way, away);
  LR_TRY_ASSIGN(auto read, sql::Transaction::begin(store));
  LR_TRY_ASSIGN(auto rows, ranked_in_snapshot(store, table, match, pins, way, away));
  LR_TRY(read.commit());
  // Damage the walk found is marked now, so the postings are rebuilt.
  if (table == FtsTable::Chunks) LR_TRY(keyword_postings::write_pending(store));
  return rows;
}

DbResult<std::vector<SearchHit>> search_fts_arm(RetrievalStore& store, FtsTable table, std::string_view match,
                                                const Pins& pins, const Unreachable& away) {
  LR_TRY_ASSIGN(auto rows, search_fts_ranked(store, table, match, pins, nullptr, away));
  std::vector<SearchHit> hits;
  hits.reserve(rows.size());
  for (auto& r : rows) hits.push_back(std::move(r.hit));
  return hits;
}

DbResult<std::vector<SearchHit>> search_code_terms_arm(RetrievalStore& store, std::string_view query,
                                                       const Pins& pins, const Unreachable& away) {
  const auto terms = core_algo::search_query_code_terms(query);
  if (terms.empty()) return std::vector<SearchHit>{};
  std::vector<std::string> quoted;
  quoted.reserve(terms.size());
  for (const auto& term : terms) quoted.push_back(fts5_quoted(term));
  LR_TRY_ASSIGN(auto candidates, search_fts_arm(store, FtsTable::CodeTerms, fts5_any_of(quoted), pins, away));
  std::vector<SearchHit> kept;
  for (auto& hit : candidates) {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT code_terms FROM chunks WHERE source_id = ?1 AND id = ?2"));
    st.bind(1, hit.source_id).bind(2, hit.id);
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::unexpected(sql::no_rows_error());
    std::string stored = st.opt_text(0).value_or(std::string());
    LR_TRY(st.check());
    if (core_algo::search_query_identifiers(terms, stored)) kept.push_back(std::move(hit));
  }
  return kept;
}

DbResult<std::vector<SearchHit>> search_drop_unreachable(RetrievalStore& store, std::vector<SearchHit> hits) {
  LR_TRY_ASSIGN(auto unreachable, unreachable_now(store));
  if (unreachable.empty()) return hits;
  std::erase_if(hits, [&](const SearchHit& h) { return unreachable.hides(h.source_id, h.relative_path); });
  return hits;
}

}  // namespace bv::local_retrieval
