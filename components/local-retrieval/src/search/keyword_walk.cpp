// The walk over the keyword postings (see keyword_postings.hpp), and the
// connection's cache of what it read.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "search/away_rows.hpp"
#include "search/keyword_postings.hpp"
#include "search/keyword_rank.hpp"
#include "search/keyword_side.hpp"

namespace bv::local_retrieval::keyword_postings {
namespace {

// Bounds are sums taken in another order than the scores: a bound must clear
// the bar by more than their rounding before a row is skipped on it.
constexpr double BOUND_SLACK = 1e-9;
// Bytes of postings a connection keeps between questions; past it the terms
// used longest ago go first.
constexpr std::size_t CACHE_TERM_BYTES = std::size_t{64} << 20;

// The quoted strings of `"a" OR "b" OR ...`, doubled quotes undone.
std::optional<std::vector<std::string>> parse_match(std::string_view match) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    if (i >= match.size() || match[i] != '"') return std::nullopt;
    std::string s;
    for (++i;; ++i) {
      if (i >= match.size()) return std::nullopt;
      if (match[i] == '"') {
        if (i + 1 < match.size() && match[i + 1] == '"') {
          s.push_back('"');
          ++i;
          continue;
        }
        ++i;
        break;
      }
      s.push_back(match[i]);
    }
    out.push_back(std::move(s));
    if (i == match.size()) return out;
    if (match.substr(i, 4) != " OR ") return std::nullopt;
    i += 4;
  }
}

// SQLite's own varint (big-endian groups of 7 bits, a ninth byte of 8), as
// FTS5 writes its totals record.
bool get_sqlite_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const std::uint8_t b = *p++;
    if (i == 8) {
      v = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7FU);
    if ((b & 0x80U) == 0) return true;
  }
  return false;
}

// FTS5's row and token totals.
DbResult<std::optional<std::pair<std::int64_t, std::int64_t>>> fts_totals(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT block FROM chunks_fts_data WHERE id = 1"));
  LR_TRY_ASSIGN(bool row, st.step());
  using Totals = std::optional<std::pair<std::int64_t, std::int64_t>>;
  if (!row) return Totals{};
  if (sqlite3_column_type(st.raw(), 0) != SQLITE_BLOB) return Totals{};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.raw(), 0));
  const auto* end = p + sqlite3_column_bytes(st.raw(), 0);
  std::uint64_t rows = 0, tokens = 0;
  if (!get_sqlite_varint(p, end, rows) || !get_sqlite_varint(p, end, tokens)) return Totals{};
  return Totals{{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(tokens)}};
}

// Every row's size; none when a page does not decode.
DbResult<std::optional<RowSizes>> load_sizes(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT page, data FROM keyword_sizes"));
  RowSizes out;
  out.smallest = std::numeric_limits<std::uint32_t>::max();
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    const std::int64_t page = st.integer(0);
    if (sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB) return std::optional<RowSizes>{};
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.raw(), 1));
    const auto bytes = unsealed({p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1))}, size_page_key(page));
    LR_TRY(st.check());
    auto& entries = out.pages[page];
    entries.assign(SIZE_PAGE_ROWS, 0);
    if (!bytes || !decode_size_page(*bytes, entries)) return std::optional<RowSizes>{};
    for (std::uint32_t e : entries) {
      if (e == 0) continue;
      ++out.rows;
      out.smallest = std::min(out.smallest, e - 1);
    }
  }
  if (out.rows == 0) out.smallest = 0;
  return std::optional<RowSizes>(std::move(out));
}

// Whether the full-text index has a row holding the phrase (one quoted term).
DbResult<bool> fts_knows(RetrievalStore& store, std::string_view phrase) {
  std::string quoted = "\"";
  for (const char ch : phrase) quoted += ch == '"' ? std::string_view("\"\"") : std::string_view(&ch, 1);
  quoted += '"';
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT EXISTS (SELECT 1 FROM chunks_fts WHERE chunks_fts MATCH ?1)"));
  st.bind(1, quoted);
  LR_TRY_ASSIGN(auto any, sql::single_integer(st));
  return any != 0;
}

// One term's blocks; none when they disagree with each other, with the
// term's row count or with the key they are stored under, or when the term
// has no row though the full-text index holds it in some row (the phrase
// of the question that names it).
DbResult<std::optional<TermPostings>> load_term(RetrievalStore& store, const std::string& term,
                                                std::string_view phrase) {
  TermPostings t;
  std::int64_t held = 0;
  auto add = [&](std::span<const std::uint8_t> bytes, std::optional<std::int64_t> key) {
    const auto head = read_block_head(bytes);
    if (!head || (key && *key != head->last)) return false;
    if (!t.blocks.empty() && t.blocks.back().head.last >= head->first) return false;
    t.blocks.push_back(TermPostings::Block{*head, t.bytes.size(), bytes.size()});
    t.bytes.insert(t.bytes.end(), bytes.begin(), bytes.end());
    held += static_cast<std::int64_t>(head->entries);
    t.max_count = std::max(t.max_count, head->max_count);
    return true;
  };
  // The column's bytes, unsealed under key; none when it is no blob or its
  // checksum fails.
  auto blob = [](sql::Stmt& st, int col, std::span<const std::uint8_t> key) {
    using Bytes = std::optional<std::span<const std::uint8_t>>;
    if (sqlite3_column_type(st.raw(), col) != SQLITE_BLOB) return Bytes{};
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.raw(), col));
    return unsealed({p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))}, key);
  };
  bool inline_block = false;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT rows, data FROM keyword_terms WHERE term = ?1"));
    st.bind(1, term);
    LR_TRY_ASSIGN(bool found, st.step());
    if (!found) {
      LR_TRY_ASSIGN(bool known, fts_knows(store, phrase));
      return known ? std::optional<TermPostings>{} : std::optional<TermPostings>(std::move(t));
    }
    t.rows = st.integer(0);
    LR_TRY(st.check());
    const auto bytes = blob(st, 1, term_row_key(term, t.rows));
    if (!bytes) return std::optional<TermPostings>{};
    inline_block = !bytes->empty();
    if (inline_block && !add(*bytes, std::nullopt)) return std::optional<TermPostings>{};
  }
  if (!inline_block) {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT last_rowid, data FROM keyword_blocks WHERE term = ?1 "
                                                     "ORDER BY last_rowid"));
    st.bind(1, term);
    for (;;) {
      LR_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      const std::int64_t key = st.integer(0);
      LR_TRY(st.check());
      const auto bytes = blob(st, 1, block_key(term, key));
      if (!bytes || !add(*bytes, key)) return std::optional<TermPostings>{};
    }
  }
  if (held != t.rows) return std::optional<TermPostings>{};
  // Room to read the last block's fields a word at a time.
  t.bytes.resize(t.bytes.size() + 8, 0);
  t.bytes.shrink_to_fit();
  return std::optional<TermPostings>(std::move(t));
}

// One term's rows during a walk. A cursor the walk drives is always on an
// unpacked row; one it only consults moves from block to block by their
// heads and unpacks a block only when a row in it can still count.
struct Cursor {
  const TermPostings* t = nullptr;
  std::size_t block = 0;
  std::size_t open = SIZE_MAX;  // the block unpacked below
  std::size_t pos = 0;
  std::size_t n = 0;
  bool done = true;
  bool damaged = false;
  std::int64_t rowids[MAX_BLOCK_ROWS];
  std::uint32_t counts[MAX_BLOCK_ROWS];

  bool unpack() {
    if (open == block) return true;
    const auto& b = t->blocks[block];
    if (!decode_block(t->bytes_of(b), b.head, rowids, counts, t->bytes.size() - b.offset)) {
      damaged = done = true;
      return false;
    }
    open = block;
    pos = 0;
    n = b.head.entries;
    return true;
  }
  void start(const TermPostings* postings) {
    t = postings;
    done = t->blocks.empty();
    if (!done) unpack();
  }
  bool ready() const { return !done && open == block; }
  bool at(std::int64_t r) const { return ready() && rowids[pos] == r; }
  void next() {
    if (++pos < n) return;
    if (++block >= t->blocks.size()) {
      done = true;
      return;
    }
    unpack();
  }
  // The head of the block that would hold target, none when no block can.
  const BlockHead* block_for(std::int64_t target) {
    if (done) return nullptr;
    while (block < t->blocks.size() && t->blocks[block].head.last < target) ++block;
    if (block >= t->blocks.size()) {
      done = true;
      return nullptr;
    }
    return &t->blocks[block].head;
  }
  // To the first row at or after target, passing over whole blocks unread.
  void seek(std::int64_t target) {
    if (done || (open == block && rowids[pos] >= target)) return;
    if (block_for(target) == nullptr) return;
    const bool was_open = open == block;
    if (!unpack()) return;
    pos = static_cast<std::size_t>(std::lower_bound(rowids + (was_open ? pos : 0), rowids + n, target) - rowids);
  }
  // The count at target, 0 when the term is not in that row; after block_for(target).
  std::uint32_t count_at(std::int64_t target) {
    const bool was_open = open == block;
    if (!unpack()) return 0;
    const std::int64_t* from = rowids + (was_open ? pos : 0);
    const std::int64_t* end = rowids + n;
    pos = static_cast<std::size_t>(std::lower_bound(from, end, target) - rowids);
    return pos < n && rowids[pos] == target ? counts[pos] : 0;
  }
};

// The first row at or after `at` whose bit is clear.
std::int64_t first_clear_from(const std::vector<std::uint64_t>& bits, std::int64_t at) {
  auto w = static_cast<std::size_t>(at) / 64;
  if (w >= bits.size()) return at;
  std::uint64_t clear = ~bits[w] & (~std::uint64_t{0} << (static_cast<std::uint64_t>(at) % 64));
  while (clear == 0) {
    if (++w == bits.size()) return static_cast<std::int64_t>(w * 64);
    clear = ~bits[w];
  }
  return static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(clear)));
}

// The row sizes in row-id order, a page looked up only when the page changes.
class SizeReader {
 public:
  explicit SizeReader(const RowSizes& sizes) : sizes_(sizes) {}
  // The row's size; none when the row has none.
  std::optional<std::uint32_t> at(std::int64_t rowid) {
    const std::int64_t page = size_page_of(rowid);
    if (page != page_) {
      page_ = page;
      auto it = sizes_.pages.find(page);
      entries_ = it == sizes_.pages.end() ? nullptr : it->second.data();
    }
    if (entries_ == nullptr) return std::nullopt;
    const std::uint32_t e = entries_[size_slot_of(rowid)];
    if (e == 0) return std::nullopt;
    return e - 1;
  }

 private:
  const RowSizes& sizes_;
  std::int64_t page_ = std::numeric_limits<std::int64_t>::min();
  const std::uint32_t* entries_ = nullptr;
};

bool ranks_first(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

// Terms already read stay unless the cache has grown past its bytes; then
// those the latest walks did not use go first.
void trim_cache(ReadCache& cache) {
  if (cache.term_bytes <= CACHE_TERM_BYTES) return;
  std::vector<std::pair<std::uint64_t, const std::string*>> by_use;
  for (const auto& [term, t] : cache.terms) by_use.emplace_back(t.used, &term);
  std::sort(by_use.begin(), by_use.end());
  for (const auto& [used, term] : by_use) {
    if (cache.term_bytes <= CACHE_TERM_BYTES / 2) break;
    auto it = cache.terms.find(*term);
    cache.term_bytes -= it->second.bytes.size();
    cache.terms.erase(it);
  }
}

struct Question {
  std::vector<const TermPostings*> terms;  // per phrase, in phrase order
};

WalkResult unusable(Unusable why) { return WalkResult{why, {}}; }

}  // namespace

DbResult<WalkResult> walk(RetrievalStore& store, std::string_view match, std::size_t keep,
                          const std::vector<std::uint64_t>* hidden) {
  sqlite3* db = store.db();
  Connection* c = connection_of(store);
  if (c == nullptr) return unusable(Unusable::Missing);
  // Notes still held belong to the open transaction: the side data gets
  // them first when the transaction writes anyway.
  if (!c->notes.empty() || c->failed || c->lost) {
    if (sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE) return unusable(Unusable::Pending);
    LR_TRY(write_open(store));
  }
  auto cached_state = sql::Stmt::prepare(store, STATE_SQL);
  if (!cached_state) return unusable(Unusable::Missing);
  auto state_read = read_state_from(std::move(*cached_state));
  if (!state_read) return unusable(Unusable::Missing);
  if (!*state_read) {
    // A wiped index has no state until rows come back.
    auto empty = sql::Stmt::prepare(store, "SELECT NOT EXISTS (SELECT 1 FROM chunks)");
    if (empty) {
      auto none = sql::single_integer(*empty);
      if (none && *none != 0) return unusable(Unusable::Empty);
    }
    return unusable(Unusable::Missing);
  }
  const State state = **state_read;
  if (!state.complete) return unusable(Unusable::Building);
  // Whatever cannot be trusted is built again (write_pending records it).
  auto give_up = [&](Unusable why) {
    c->cache.clear();
    c->damaged = state.generation;
    return unusable(why);
  };
  if (state.side_changes != state.fts_changes) return give_up(Unusable::OutOfStep);
  LR_TRY_ASSIGN(auto totals, fts_totals(store));
  if (!totals || totals->first != state.rows || totals->second != state.tokens) return give_up(Unusable::OutOfStep);
  const auto phrases = parse_match(match);
  if (!phrases || phrases->empty()) return unusable(Unusable::Expression);
  const std::int64_t n_rows = totals->first;
  if (n_rows <= 0) return unusable(Unusable::Expression);
  const double avgdl = static_cast<double>(totals->second) / static_cast<double>(n_rows);
  if (!(avgdl > 0.0) || !std::isfinite(avgdl)) return give_up(Unusable::OutOfStep);

  // What the cache holds is what the side tables held at its generation and
  // change count.
  ReadCache& cache = c->cache;
  if (!cache.holds(state)) {
    cache.clear();
    cache.generation = state.generation;
    cache.changes = state.side_changes;
  }
  ++cache.walks;
  trim_cache(cache);
  auto out_of_step = [&] { return give_up(Unusable::Damaged); };
  if (!cache.sizes) {
    LR_TRY_ASSIGN(cache.sizes, load_sizes(store));
    if (!cache.sizes) return out_of_step();
  }
  if (cache.sizes->rows != n_rows) return out_of_step();

  const std::size_t m = phrases->size();
  Question question;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < m; ++i) {
    if (c->tokenizer->tokens((*phrases)[i], FTS5_TOKENIZE_QUERY, tokens) != SQLITE_OK || tokens.size() != 1) {
      return unusable(Unusable::Expression);
    }
    auto it = cache.terms.find(tokens.front());
    if (it == cache.terms.end()) {
      LR_TRY_ASSIGN(auto loaded, load_term(store, tokens.front(), (*phrases)[i]));
      if (!loaded) return out_of_step();
      cache.term_bytes += loaded->bytes.size();
      it = cache.terms.emplace(tokens.front(), std::move(*loaded)).first;
    }
    it->second.used = cache.walks;
    question.terms.push_back(&it->second);
  }

  std::vector<double> idf(m, 0.0), ub(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto hits = question.terms[i]->rows;
    if (hits > n_rows) return out_of_step();
    idf[i] = keyword_rank::idf_of(n_rows, hits);
    if (!std::isfinite(idf[i])) return out_of_step();
  }
  auto part = [&](std::size_t i, double f, double d) { return keyword_rank::term_score(idf[i], f, d, avgdl); };
  const auto smallest = static_cast<double>(cache.sizes->smallest);
  for (std::size_t i = 0; i < m; ++i) {
    if (question.terms[i]->rows > 0) ub[i] = part(i, question.terms[i]->max_count, smallest);
  }
  std::vector<Cursor> cursors(m);
  for (std::size_t i = 0; i < m; ++i) {
    cursors[i].start(question.terms[i]);
    if (cursors[i].damaged) return out_of_step();
  }

  // Terms by rising bound; a prefix whose bounds together cannot beat the
  // bar never brings a row in by itself, so only the other terms drive.
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ub[a] < ub[b]; });
  std::vector<double> prefix(m + 1, 0.0);
  for (std::size_t j = 0; j < m; ++j) prefix[j + 1] = prefix[j] + ub[order[j]];
  keyword_rank::Bar bar;
  auto beaten = [&](double bound) { return bar.set && bound * (1.0 + BOUND_SLACK) <= bar.score; };

  WalkResult result;
  std::vector<Scored>& kept = result.best;
  kept.reserve(keep + 1);
  std::size_t essential = 0;
  std::vector<double> freq(m, 0.0);
  SizeReader sizes(*cache.sizes);
  for (;;) {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    bool any = false;
    for (std::size_t j = essential; j < m; ++j) {
      const auto& cur = cursors[order[j]];
      if (cur.ready() && (!any || cur.rowids[cur.pos] < next)) {
        next = cur.rowids[cur.pos];
        any = true;
      }
    }
    if (!any) break;
    // Rows that cannot be reached are not scored: the cursors that drive go
    // past the whole run of them at once, and the others are asked only at
    // the rows scored (a drive that is away holds runs of rows added
    // together, and whole blocks of them are never unpacked).
    if (next >= 0 && hidden != nullptr && bit_set(*hidden, next)) {
      const std::int64_t shown = first_clear_from(*hidden, next);
      for (std::size_t j = essential; j < m; ++j) {
        auto& cur = cursors[order[j]];
        cur.seek(shown);
        if (cur.damaged) return out_of_step();
      }
      continue;
    }
    // A row FTS5 keeps no size for is not one it would give.
    const auto size = sizes.at(next);
    if (size) {
      const auto d = static_cast<double>(*size);
      double bound = 0.0;
      for (std::size_t j = essential; j < m; ++j) {
        const auto i = order[j];
        if (cursors[i].at(next)) {
          freq[i] = cursors[i].counts[cursors[i].pos];
          bound += part(i, freq[i], d);
        }
      }
      bool skip = false;
      for (std::size_t j = essential; j-- > 0;) {
        if (beaten(bound + prefix[j + 1])) {
          skip = true;
          break;
        }
        const auto i = order[j];
        auto& cur = cursors[i];
        const BlockHead* head = cur.block_for(next);
        if (head == nullptr || head->first > next) continue;
        if (beaten(bound + part(i, head->max_count, d) + prefix[j])) {
          skip = true;
          break;
        }
        const std::uint32_t f = cur.count_at(next);
        if (cur.damaged) return out_of_step();
        if (f > 0) {
          freq[i] = f;
          bound += part(i, f, d);
        }
      }
      if (!skip) {
        const double score = keyword_rank::row_score(idf, freq, avgdl, d);
        if (!bar.set || score > bar.score) {
          kept.push_back(Scored{next, score});
          std::push_heap(kept.begin(), kept.end(), ranks_first);
          if (kept.size() > keep) {
            std::pop_heap(kept.begin(), kept.end(), ranks_first);
            kept.pop_back();
          }
          if (kept.size() == keep) {
            bar = keyword_rank::Bar{true, kept.front().score};
            while (essential < m && beaten(prefix[essential + 1])) ++essential;
          }
        }
      }
      std::fill(freq.begin(), freq.end(), 0.0);
    }
    for (auto& cur : cursors) {
      if (cur.at(next)) {
        cur.next();
        if (cur.damaged) return out_of_step();
      }
    }
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_first);
  return result;
}

}  // namespace bv::local_retrieval::keyword_postings
