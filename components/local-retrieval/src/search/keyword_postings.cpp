#include "search/keyword_postings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval::keyword_postings {
namespace {

constexpr const char* NOTE_FUNCTION = "bv_keyword_note";
// Notes held for one commit at most; past it they are dropped and the
// postings marked out of step (rebuilt at the next open) rather than grow
// without bound in a long transaction that is not ours.
constexpr std::size_t MAX_NOTES = 200000;
// FTS5 cuts longer tokens to this many bytes before indexing them.
constexpr int MAX_TOKEN_BYTES = 32768;
// FTS5's bm25 constants, for the bound of a term at row size 0.
constexpr double K1 = 1.2;
constexpr double B = 0.75;
// Bounds are sums taken in another order than the scores: a bound must clear
// the bar by more than their rounding before a row is skipped on it.
constexpr double BOUND_SLACK = 1e-9;

constexpr std::string_view SIDE_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS keyword_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  complete INTEGER NOT NULL,
  built_through INTEGER NOT NULL,
  fts_changes INTEGER NOT NULL DEFAULT 0,
  side_changes INTEGER NOT NULL DEFAULT 0,
  rows INTEGER NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS keyword_terms (
  term TEXT PRIMARY KEY,
  id INTEGER NOT NULL UNIQUE,
  rows INTEGER NOT NULL,
  max_count INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS keyword_blocks (
  term_id INTEGER NOT NULL,
  last_rowid INTEGER NOT NULL,
  entries INTEGER NOT NULL,
  max_count INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (term_id, last_rowid)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS chunks_keyword_ai AFTER INSERT ON chunks BEGIN
  UPDATE keyword_state SET fts_changes = fts_changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS chunks_keyword_ad AFTER DELETE ON chunks BEGIN
  UPDATE keyword_state SET fts_changes = fts_changes + 1;
END;
CREATE TRIGGER IF NOT EXISTS chunks_keyword_au AFTER UPDATE ON chunks
  WHEN old.text IS NOT new.text OR old.rowid <> new.rowid BEGIN
  UPDATE keyword_state SET fts_changes = fts_changes + 2;
END;
)sql";

constexpr std::string_view NOTE_TRIGGERS = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS keyword_note_ai AFTER INSERT ON main.chunks BEGIN
  SELECT bv_keyword_note(new.rowid, new.text, 1);
END;
CREATE TEMP TRIGGER IF NOT EXISTS keyword_note_ad AFTER DELETE ON main.chunks BEGIN
  SELECT bv_keyword_note(old.rowid, old.text, -1);
END;
CREATE TEMP TRIGGER IF NOT EXISTS keyword_note_au AFTER UPDATE ON main.chunks
  WHEN old.text IS NOT new.text OR old.rowid <> new.rowid BEGIN
  SELECT bv_keyword_note(old.rowid, old.text, -1);
  SELECT bv_keyword_note(new.rowid, new.text, 1);
END;
)sql";

// ---- varints ---------------------------------------------------------------

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

bool get_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const std::uint8_t b = *p++;
    v |= std::uint64_t{b & 0x7FU} << shift;
    if ((b & 0x80U) == 0) return true;
  }
  return false;
}

// SQLite's own varint (big-endian groups of 7 bits, a ninth byte of 8), as
// FTS5 writes its totals record and row sizes.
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

// ---- blocks ----------------------------------------------------------------

struct Posting {
  std::int64_t rowid;
  std::uint32_t count;
};

// First pair as (row id, count); then (delta << 1 | count > 1) and, when the
// flag is set, count - 2: most pairs are one or two bytes.
std::vector<std::uint8_t> encode(const std::vector<Posting>& entries) {
  std::vector<std::uint8_t> out;
  out.reserve(entries.size() * 2 + 8);
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i == 0) {
      put_varint(out, static_cast<std::uint64_t>(e.rowid));
      put_varint(out, e.count);
    } else {
      const auto delta = static_cast<std::uint64_t>(e.rowid - previous);
      put_varint(out, (delta << 1) | (e.count > 1 ? 1U : 0U));
      if (e.count > 1) put_varint(out, e.count - 2);
    }
    previous = e.rowid;
  }
  return out;
}

bool decode(const std::uint8_t* p, std::size_t size, std::size_t entries, std::vector<Posting>& out) {
  out.clear();
  out.reserve(entries);
  const std::uint8_t* end = p + size;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    std::uint64_t a = 0, c = 0;
    if (!get_varint(p, end, a)) return false;
    if (i == 0) {
      if (!get_varint(p, end, c) || a > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out.push_back({static_cast<std::int64_t>(a), static_cast<std::uint32_t>(c)});
    } else {
      std::uint32_t count = 1;
      if ((a & 1U) != 0) {
        if (!get_varint(p, end, c) || c > 0xFFFFFFF0ULL) return false;
        count = static_cast<std::uint32_t>(c + 2);
      }
      const std::uint64_t delta = a >> 1;
      if (delta == 0 || delta > static_cast<std::uint64_t>(INT64_MAX - previous)) return false;
      out.push_back({previous + static_cast<std::int64_t>(delta), count});
    }
    previous = out.back().rowid;
  }
  return p == end && !out.empty();
}

// ---- tokens ----------------------------------------------------------------

// Term -> count in one text, and the text's token count as FTS5 counts it.
struct Tokens {
  std::vector<std::pair<std::string, std::uint32_t>> terms;
  std::int64_t size = 0;
};

class Tokenizer {
 public:
  static DbResult<std::unique_ptr<Tokenizer>> create(sqlite3* db) {
    fts5_api* api = nullptr;
    {
      LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT fts5(?1)"));
      if (int rc = sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
          rc != SQLITE_OK) {
        return std::unexpected(sql::error_with_code(db, rc));
      }
      LR_TRY(st.step());
    }
    if (api == nullptr) return std::unexpected(DbError{0, "The full-text module is not available"});
    auto t = std::make_unique<Tokenizer>();
    void* user = nullptr;
    // chunks_fts names no tokenizer, so it has FTS5's default with no options.
    if (int rc = api->xFindTokenizer(api, "unicode61", &user, &t->module_); rc != SQLITE_OK) {
      return std::unexpected(sql::error_with_code(db, rc));
    }
    if (int rc = t->module_.xCreate(user, nullptr, 0, &t->instance_); rc != SQLITE_OK) {
      return std::unexpected(sql::error_with_code(db, rc));
    }
    return t;
  }
  Tokenizer() = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  ~Tokenizer() {
    if (instance_ != nullptr) module_.xDelete(instance_);
  }

  // Every token of text, in order.
  int tokens(std::string_view text, int flags, std::vector<std::string>& out) {
    out.clear();
    if (text.empty()) return SQLITE_OK;
    return module_.xTokenize(instance_, &out, flags, text.data(), static_cast<int>(text.size()),
                             [](void* ctx, int, const char* token, int bytes, int, int) -> int {
                               try {
                                 static_cast<std::vector<std::string>*>(ctx)->emplace_back(
                                     token, static_cast<std::size_t>(std::min(bytes, MAX_TOKEN_BYTES)));
                               } catch (const std::bad_alloc&) {
                                 return SQLITE_NOMEM;
                               }
                               return SQLITE_OK;
                             });
  }

  int document(std::string_view text, Tokens& out) {
    std::vector<std::string> all;
    if (int rc = tokens(text, FTS5_TOKENIZE_DOCUMENT, all); rc != SQLITE_OK) return rc;
    out.size = static_cast<std::int64_t>(all.size());
    std::sort(all.begin(), all.end());
    out.terms.clear();
    for (auto& t : all) {
      if (!out.terms.empty() && out.terms.back().first == t) {
        ++out.terms.back().second;
      } else {
        out.terms.emplace_back(std::move(t), 1U);
      }
    }
    return SQLITE_OK;
  }

 private:
  fts5_tokenizer module_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// ---- per-connection state --------------------------------------------------

struct Note {
  std::int64_t rowid;
  int sign;
  Tokens tokens;
};

struct Connection {
  sqlite3* db = nullptr;
  std::unique_ptr<Tokenizer> tokenizer;
  std::vector<Note> notes;
  bool failed = false;  // a note could not be taken: the flush marks the postings out of step
  bool reported = false;
};

std::mutex registry_mutex;
std::unordered_map<sqlite3*, Connection*>& registry() {
  static auto* r = new std::unordered_map<sqlite3*, Connection*>();
  return *r;
}

Connection* connection_of(sqlite3* db) {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(db);
  return it == registry().end() ? nullptr : it->second;
}

void note_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* c = static_cast<Connection*>(sqlite3_user_data(ctx));
  if (argc != 3) return;
  if (c->failed) return;
  if (c->notes.size() >= MAX_NOTES) {
    c->notes.clear();
    c->failed = true;
    return;
  }
  try {
    Note n{sqlite3_value_int64(argv[0]), sqlite3_value_int(argv[2]) < 0 ? -1 : 1, {}};
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const int bytes = sqlite3_value_bytes(argv[1]);
    if (text != nullptr && c->tokenizer->document(std::string_view(text, static_cast<std::size_t>(bytes)), n.tokens) !=
                               SQLITE_OK) {
      c->failed = true;
    }
    c->notes.push_back(std::move(n));
  } catch (const std::bad_alloc&) {
    c->failed = true;
  }
  sqlite3_result_null(ctx);
}

void drop_connection(void* p) {
  auto* c = static_cast<Connection*>(p);
  {
    std::lock_guard lock(registry_mutex);
    if (auto it = registry().find(c->db); it != registry().end() && it->second == c) {
      registry().erase(it);
      sql::set_before_commit(c->db, nullptr, nullptr);
    }
  }
  delete c;
}

void on_rollback(void* p) {
  auto* c = static_cast<Connection*>(p);
  c->notes.clear();
  c->failed = false;
}

// ---- applying changes ------------------------------------------------------

struct State {
  bool complete = false;
  std::int64_t built_through = 0;
  std::int64_t fts_changes = 0;
  std::int64_t side_changes = 0;
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};

constexpr const char* STATE_SQL =
    "SELECT complete, built_through, fts_changes, side_changes, rows, tokens FROM keyword_state WHERE id = 1";

DbResult<std::optional<State>> read_state_from(sql::Stmt st) {
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<State>{};
  State s{st.integer(0) != 0, st.integer(1), st.integer(2), st.integer(3), st.integer(4), st.integer(5)};
  LR_TRY(st.check());
  return std::optional<State>(s);
}

DbResult<std::optional<State>> read_state(sqlite3* db) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, STATE_SQL));
  return read_state_from(std::move(st));
}

struct Op {
  std::int64_t rowid;
  int sign;
  std::uint32_t count;
};

// One block of a term being changed: its entries decoded, the key it is
// stored under (none for a new block) and whether it is the term's last.
struct OpenBlock {
  std::optional<std::int64_t> stored_key;
  std::vector<Posting> entries;
  bool last = false;
  bool changed = false;
};

class Applier {
 public:
  explicit Applier(sqlite3* db) : db_(db) {}

  // Each statement is prepared once per flush and reset between uses.
  DbResult<sql::Stmt*> stmt(std::size_t which, const char* text) {
    auto& slot = statements_[which];
    if (!slot) {
      LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db_, text));
      slot.emplace(std::move(st));
    } else {
      LR_TRY(slot->reset());
    }
    return &*slot;
  }

  // Applies the ops of one term in order; false when the postings do not
  // hold what a removal names (out of step).
  DbResult<bool> apply_term(const std::string& term, std::vector<Op>& ops) {
    std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.rowid < b.rowid; });
    LR_TRY_ASSIGN(auto* st, stmt(0, "SELECT id, rows, max_count FROM keyword_terms WHERE term = ?1"));
    st->bind(1, term);
    LR_TRY_ASSIGN(bool found, st->step());
    std::int64_t id = 0, rows = 0, max_count = 0;
    if (found) {
      id = st->integer(0);
      rows = st->integer(1);
      max_count = st->integer(2);
      LR_TRY(st->check());
    } else {
      LR_TRY_ASSIGN(id, next_term_id());
    }
    bool in_step = true;
    std::optional<OpenBlock> open;
    for (const auto& op : ops) {
      if (!open || !covers(*open, op.rowid)) {
        if (open) LR_TRY(store_block(id, *open));
        LR_TRY_ASSIGN(open, load_block(id, op.rowid));
      }
      auto& e = open->entries;
      auto it = std::lower_bound(e.begin(), e.end(), op.rowid,
                                 [](const Posting& p, std::int64_t r) { return p.rowid < r; });
      if (op.sign > 0) {
        if (it != e.end() && it->rowid == op.rowid) {
          in_step = false;
          continue;
        }
        if (open->last && it == e.end() && e.size() >= BLOCK_ROWS) {
          LR_TRY(store_block(id, *open));
          open = OpenBlock{std::nullopt, {}, true, true};
          open->entries.push_back({op.rowid, op.count});
        } else {
          e.insert(it, Posting{op.rowid, op.count});
          open->changed = true;
        }
        ++rows;
        max_count = std::max<std::int64_t>(max_count, op.count);
      } else {
        if (it == e.end() || it->rowid != op.rowid) {
          in_step = false;
          continue;
        }
        e.erase(it);
        open->changed = true;
        --rows;
      }
    }
    if (open) LR_TRY(store_block(id, *open));
    if (rows <= 0) {
      LR_TRY_ASSIGN(auto* del, stmt(1, "DELETE FROM keyword_terms WHERE term = ?1"));
      del->bind(1, term);
      LR_TRY(del->run());
      LR_TRY_ASSIGN(auto* blocks, stmt(2, "DELETE FROM keyword_blocks WHERE term_id = ?1"));
      blocks->bind(1, id);
      LR_TRY(blocks->run());
      if (rows < 0) in_step = false;
    } else {
      LR_TRY_ASSIGN(auto* up, stmt(3, "INSERT INTO keyword_terms (term, id, rows, max_count) VALUES "
                                      "(?1, ?2, ?3, ?4) ON CONFLICT(term) DO UPDATE SET rows = "
                                      "excluded.rows, max_count = excluded.max_count"));
      up->bind(1, term).bind(2, id).bind(3, rows).bind(4, max_count);
      LR_TRY(up->run());
    }
    return in_step;
  }

 private:
  // Whether a later (not smaller) row id still belongs in the open block
  // without looking at its neighbours; otherwise the block is stored and the
  // right one loaded.
  static bool covers(const OpenBlock& b, std::int64_t rowid) {
    if (b.entries.empty()) return b.last && !b.stored_key;
    return rowid >= b.entries.front().rowid && (rowid <= b.entries.back().rowid || b.last);
  }

  DbResult<std::int64_t> next_term_id() {
    if (!next_id_) {
      LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db_, "SELECT COALESCE(MAX(id), 0) FROM keyword_terms"));
      LR_TRY_ASSIGN(next_id_, sql::single_integer(st));
    }
    return ++*next_id_;
  }

  // The block a row id belongs in: the first whose last row id is not below
  // it, else the term's last block (a new one when the term has none).
  DbResult<OpenBlock> load_block(std::int64_t term_id, std::int64_t rowid) {
    LR_TRY_ASSIGN(auto* st, stmt(4, "SELECT last_rowid, entries, data, last_rowid = (SELECT "
                                    "MAX(last_rowid) FROM keyword_blocks WHERE term_id = ?1) FROM "
                                    "keyword_blocks WHERE term_id = ?1 AND last_rowid >= ?2 ORDER BY "
                                    "last_rowid LIMIT 1"));
    st->bind(1, term_id).bind(2, rowid);
    LR_TRY_ASSIGN(bool row, st->step());
    if (!row) {
      LR_TRY_ASSIGN(auto* last, stmt(5, "SELECT last_rowid, entries, data, 1 FROM keyword_blocks "
                                        "WHERE term_id = ?1 ORDER BY last_rowid DESC LIMIT 1"));
      last->bind(1, term_id);
      LR_TRY_ASSIGN(bool any, last->step());
      if (!any) return OpenBlock{std::nullopt, {}, true, false};
      return read_open(*last);
    }
    return read_open(*st);
  }

  DbResult<OpenBlock> read_open(sql::Stmt& st) {
    OpenBlock b;
    b.stored_key = st.integer(0);
    const auto entries = static_cast<std::size_t>(st.integer(1));
    const auto data = st.blob(2);
    b.last = st.integer(3) != 0;
    LR_TRY(st.check());
    if (!decode(data.data(), data.size(), entries, b.entries)) {
      return std::unexpected(DbError{0, "keyword postings block does not decode"});
    }
    return b;
  }

  DbResult<void> store_block(std::int64_t term_id, OpenBlock& b) {
    if (!b.changed) return {};
    if (b.stored_key) {
      LR_TRY_ASSIGN(auto* del, stmt(6, "DELETE FROM keyword_blocks WHERE term_id = ?1 AND last_rowid = ?2"));
      del->bind(1, term_id).bind(2, *b.stored_key);
      LR_TRY(del->run());
    }
    // A block grown past twice its size in the middle of a term is split.
    for (std::size_t start = 0; start < b.entries.size();) {
      std::size_t n = b.entries.size() - start;
      if (n > 2 * BLOCK_ROWS) n = BLOCK_ROWS;
      std::vector<Posting> part(b.entries.begin() + static_cast<std::ptrdiff_t>(start),
                                b.entries.begin() + static_cast<std::ptrdiff_t>(start + n));
      std::uint32_t max_count = 0;
      for (const auto& p : part) max_count = std::max(max_count, p.count);
      LR_TRY_ASSIGN(auto* ins, stmt(7, "INSERT INTO keyword_blocks (term_id, last_rowid, entries, "
                                       "max_count, data) VALUES (?1, ?2, ?3, ?4, ?5)"));
      ins->bind(1, term_id)
          .bind(2, part.back().rowid)
          .bind(3, static_cast<std::int64_t>(part.size()))
          .bind(4, static_cast<std::int64_t>(max_count))
          .bind_blob(5, encode(part));
      LR_TRY(ins->run());
      start += n;
    }
    b.stored_key = b.entries.empty() ? std::nullopt : std::optional(b.entries.back().rowid);
    b.changed = false;
    return {};
  }

  sqlite3* db_;
  std::optional<std::int64_t> next_id_;
  std::array<std::optional<sql::Stmt>, 8> statements_;
};

// Empty postings and a state to start from: complete when there are no chunk
// rows, else to be built in batches.
DbResult<void> reset_state(sqlite3* db) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM chunks)"));
  LR_TRY_ASSIGN(auto any, sql::single_integer(st));
  LR_TRY(sql::exec(db, "DELETE FROM keyword_state; DELETE FROM keyword_terms; DELETE FROM keyword_blocks"));
  return sql::exec(db, any != 0 ? "INSERT INTO keyword_state (id, complete, built_through) VALUES (1, 0, 0)"
                                : "INSERT INTO keyword_state (id, complete, built_through) VALUES (1, 1, 0)");
}

// Applies notes (those of rows the postings hold, when a build is under way);
// counted says how many changes they stand for in the persistent counter.
DbResult<void> apply_notes(sqlite3* db, std::vector<Note>& notes, bool failed, bool counted) {
  LR_TRY_ASSIGN(auto state, read_state(db));
  if (!state) {
    // The state went with everything else (the index was wiped). An empty
    // index needs none; when every row there is now is in these notes, the
    // postings start from them; otherwise they are built from the rows.
    LR_TRY_ASSIGN(auto count_st, sql::Stmt::prepare(db, "SELECT COUNT(*) FROM chunks"));
    LR_TRY_ASSIGN(auto count, sql::single_integer(count_st));
    if (count == 0) return sql::exec(db, "DELETE FROM keyword_terms; DELETE FROM keyword_blocks");
    std::int64_t net = 0;
    for (const auto& n : notes) net += n.sign;
    if (!counted || failed || net != count) return reset_state(db);
    LR_TRY(sql::exec(db, "DELETE FROM keyword_terms; DELETE FROM keyword_blocks; INSERT INTO keyword_state (id, "
                         "complete, built_through) VALUES (1, 1, 0)"));
    LR_TRY(apply_notes(db, notes, false, false));
    return sql::exec(db, "UPDATE keyword_state SET side_changes = CASE WHEN side_changes < 0 THEN -1 ELSE "
                         "fts_changes END WHERE id = 1");
  }
  std::map<std::string, std::vector<Op>> by_term;
  std::int64_t rows = 0, tokens = 0;
  for (auto& n : notes) {
    if (!state->complete && n.rowid > state->built_through) continue;
    rows += n.sign;
    tokens += n.sign * n.tokens.size;
    for (auto& [term, count] : n.tokens.terms) by_term[term].push_back(Op{n.rowid, n.sign, count});
  }
  if (failed) return sql::exec(db, "UPDATE keyword_state SET side_changes = -1 WHERE id = 1");
  bool in_step = true;
  Applier applier(db);
  for (auto& [term, ops] : by_term) {
    LR_TRY_ASSIGN(bool ok, applier.apply_term(term, ops));
    in_step = in_step && ok;
  }
  const auto changes = counted ? static_cast<std::int64_t>(notes.size()) : 0;
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "UPDATE keyword_state SET rows = rows + ?1, tokens = tokens + ?2, "
                                                "side_changes = CASE WHEN ?4 THEN side_changes + ?3 ELSE -1 END "
                                                "WHERE id = 1"));
  st.bind(1, rows).bind(2, tokens).bind(3, changes).bind(4, in_step ? 1 : 0);
  return st.run();
}

DbResult<void> before_commit(sqlite3* db, void* p) {
  auto* c = static_cast<Connection*>(p);
  if (c->notes.empty() && !c->failed) return {};
  std::vector<Note> notes = std::move(c->notes);
  const bool failed = c->failed;
  c->notes.clear();
  c->failed = false;
  return apply_notes(db, notes, failed, true);
}

// ---- the walk --------------------------------------------------------------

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

struct StoredBlock {
  std::int64_t last;
  std::size_t entries;
  std::uint32_t max_count;
  std::size_t offset;
  std::size_t size;
};

// One term's rows: its blocks' bytes read once, a block decoded only when a
// row in it is needed.
struct Cursor {
  std::vector<StoredBlock> blocks;
  std::vector<std::uint8_t> bytes;
  std::size_t block = 0;
  std::size_t open = SIZE_MAX;  // the block decoded in cur
  std::vector<Posting> cur;
  std::size_t pos = 0;
  bool done = false;
  bool damaged = false;

  bool decode_block() {
    if (open == block) return true;
    const auto& b = blocks[block];
    if (!decode(bytes.data() + b.offset, b.size, b.entries, cur) || cur.back().rowid != b.last) {
      damaged = done = true;
      return false;
    }
    open = block;
    pos = 0;
    return true;
  }
  // The row the cursor is on; only while it is open on its block.
  bool ready() const { return !done && open == block; }
  std::int64_t rowid() const { return cur[pos].rowid; }
  bool at(std::int64_t r) const { return ready() && rowid() == r; }
  void start() {
    if (blocks.empty()) {
      done = true;
      return;
    }
    decode_block();
  }
  void next() {
    if (!ready()) return;
    if (++pos < cur.size()) return;
    if (++block >= blocks.size()) {
      done = true;
      return;
    }
    decode_block();
  }
  // Moves to the block that would hold target without decoding it; false
  // when no block can.
  bool to_block(std::int64_t target) {
    if (done) return false;
    if (ready() && rowid() >= target) return true;
    while (block < blocks.size() && blocks[block].last < target) ++block;
    if (block >= blocks.size()) {
      done = true;
      return false;
    }
    return true;
  }
  // Moves to the first row id at or after target.
  void seek(std::int64_t target) {
    if (!to_block(target)) return;
    const bool was_open = open == block;
    if (was_open && rowid() >= target) return;
    if (!decode_block()) return;
    auto it = std::lower_bound(cur.begin() + static_cast<std::ptrdiff_t>(was_open ? pos : 0), cur.end(), target,
                               [](const Posting& p, std::int64_t r) { return p.rowid < r; });
    pos = static_cast<std::size_t>(it - cur.begin());
  }
};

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

// The row's token count as FTS5 keeps it; none when it keeps none.
DbResult<std::optional<std::int64_t>> row_size(RetrievalStore& store, std::int64_t rowid) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT sz FROM chunks_fts_docsize WHERE id = ?1"));
  st.bind(1, rowid);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row || sqlite3_column_type(st.raw(), 0) != SQLITE_BLOB) return std::optional<std::int64_t>{};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.raw(), 0));
  const auto* end = p + sqlite3_column_bytes(st.raw(), 0);
  std::uint64_t size = 0;
  if (!get_sqlite_varint(p, end, size)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(static_cast<std::int64_t>(size));
}

}  // namespace

DbResult<void> migrate(sqlite3* db) {
  LR_TRY(sql::exec(db, "SAVEPOINT keyword_postings"));
  auto body = [&]() -> DbResult<void> {
    LR_TRY(sql::exec(db, SIDE_TABLES));
    LR_TRY_ASSIGN(auto state, read_state(db));
    // Counts apart when no connection is open yet mean changes the postings
    // never saw: they are built again from the rows, in batches.
    if (state && state->side_changes == state->fts_changes) return {};
    // A store of an earlier version: its rows are built in batches later.
    return reset_state(db);
  };
  auto r = body();
  if (!r) {
    (void)sql::exec(db, "ROLLBACK TO keyword_postings");
    (void)sql::exec(db, "RELEASE keyword_postings");
    return r;
  }
  return sql::exec(db, "RELEASE keyword_postings");
}

DbResult<void> attach(sqlite3* db) {
  auto c = std::make_unique<Connection>();
  c->db = db;
  LR_TRY_ASSIGN(c->tokenizer, Tokenizer::create(db));
  Connection* raw = c.release();
  if (int rc = sqlite3_create_function_v2(db, NOTE_FUNCTION, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, raw, note_function,
                                          nullptr, nullptr, drop_connection);
      rc != SQLITE_OK) {
    // sqlite3_create_function_v2 calls the destructor itself on failure.
    return std::unexpected(sql::error_with_code(db, rc));
  }
  {
    std::lock_guard lock(registry_mutex);
    registry()[db] = raw;
  }
  sqlite3_rollback_hook(db, on_rollback, raw);
  sql::set_before_commit(db, before_commit, raw);
  return sql::exec(db, NOTE_TRIGGERS);
}

DbResult<bool> build_step(sqlite3* db, std::size_t max_rows) {
  Connection* c = connection_of(db);
  if (c == nullptr) return std::unexpected(DbError{0, "keyword postings are not attached to this connection"});
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(db));
  // Notes taken before this batch go in first, against the rows built so far.
  LR_TRY(before_commit(db, c));
  LR_TRY_ASSIGN(auto state, read_state(db));
  if (!state) {
    LR_TRY_ASSIGN(auto empty_st, sql::Stmt::prepare(db, "SELECT NOT EXISTS (SELECT 1 FROM chunks)"));
    LR_TRY_ASSIGN(auto empty, sql::single_integer(empty_st));
    if (empty != 0) {
      LR_TRY(tx.commit());
      return true;
    }
    LR_TRY(reset_state(db));
    LR_TRY_ASSIGN(state, read_state(db));
    if (!state) return std::unexpected(sql::no_rows_error());
  }
  if (state->complete) {
    LR_TRY(tx.commit());
    return true;
  }
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT rowid, text FROM chunks WHERE rowid > ?1 ORDER BY rowid LIMIT ?2"));
  st.bind(1, state->built_through).bind(2, static_cast<std::int64_t>(max_rows));
  std::vector<Note> notes;
  std::int64_t last = state->built_through;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    Note n{st.integer(0), 1, {}};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 1));
    const int bytes = sqlite3_column_bytes(st.raw(), 1);
    LR_TRY(st.check());
    if (text != nullptr &&
        c->tokenizer->document(std::string_view(text, static_cast<std::size_t>(bytes)), n.tokens) != SQLITE_OK) {
      return std::unexpected(DbError{SQLITE_ERROR, "the full-text tokenizer failed"});
    }
    last = n.rowid;
    notes.push_back(std::move(n));
  }
  const bool done = notes.size() < max_rows;
  LR_TRY(sql::run(db, "UPDATE keyword_state SET built_through = ?1 WHERE id = 1", last));
  LR_TRY(apply_notes(db, notes, false, false));
  if (done) {
    // Every row is in: from here the counts of both sides move together.
    LR_TRY(sql::exec(db, "UPDATE keyword_state SET complete = 1, side_changes = CASE WHEN side_changes < 0 THEN -1 "
                         "ELSE fts_changes END WHERE id = 1"));
  }
  LR_TRY(tx.commit());
  return done;
}

DbResult<WalkResult> walk(RetrievalStore& store, std::string_view match,
                          const std::function<DbResult<keyword_rank::Bar>(const keyword_rank::Candidate&)>& admit) {
  sqlite3* db = store.db();
  Connection* c = connection_of(db);
  if (c == nullptr) return WalkResult{Unusable::Missing};
  if (!c->notes.empty() || c->failed) {
    // A change made outside a transaction committed by itself; its notes are
    // written now, in a transaction of their own. Inside an open transaction
    // they wait for its commit, and the one-pass ranking answers meanwhile.
    if (sqlite3_get_autocommit(db) == 0) return WalkResult{Unusable::OutOfStep};
    LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(db));
    LR_TRY(tx.commit());
  }
  auto cached_state = sql::Stmt::prepare(store, STATE_SQL);
  if (!cached_state) return WalkResult{Unusable::Missing};
  auto state_read = read_state_from(std::move(*cached_state));
  if (!state_read) return WalkResult{Unusable::Missing};
  if (!*state_read) {
    // A wiped index has no state until rows come back.
    auto empty = sql::Stmt::prepare(store, "SELECT NOT EXISTS (SELECT 1 FROM chunks)");
    if (empty) {
      auto none = sql::single_integer(*empty);
      if (none && *none != 0) return WalkResult{Unusable::Empty};
    }
    return WalkResult{Unusable::Missing};
  }
  const State state = **state_read;
  if (!state.complete) return WalkResult{Unusable::Building};
  if (state.side_changes != state.fts_changes) return WalkResult{Unusable::OutOfStep};
  LR_TRY_ASSIGN(auto totals, fts_totals(store));
  if (!totals || totals->first != state.rows || totals->second != state.tokens) {
    return WalkResult{Unusable::OutOfStep};
  }
  const auto phrases = parse_match(match);
  if (!phrases || phrases->empty()) return WalkResult{Unusable::Expression};
  const std::int64_t n_rows = totals->first;
  if (n_rows <= 0) return WalkResult{Unusable::Expression};
  const double avgdl = static_cast<double>(totals->second) / static_cast<double>(n_rows);
  if (!(avgdl > 0.0) || !std::isfinite(avgdl)) return WalkResult{Unusable::OutOfStep};

  const std::size_t m = phrases->size();
  std::vector<double> idf(m, 0.0), ub(m, 0.0);
  std::vector<Cursor> cursors(m);
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < m; ++i) {
    if (c->tokenizer->tokens((*phrases)[i], FTS5_TOKENIZE_QUERY, tokens) != SQLITE_OK || tokens.size() != 1) {
      return WalkResult{Unusable::Expression};
    }
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT id, rows, max_count FROM keyword_terms WHERE term = ?1"));
    st.bind(1, tokens.front());
    LR_TRY_ASSIGN(bool found, st.step());
    std::int64_t id = 0, hits = 0, max_count = 0;
    if (found) {
      id = st.integer(0);
      hits = st.integer(1);
      max_count = st.integer(2);
      LR_TRY(st.check());
    }
    if (hits > n_rows) return WalkResult{Unusable::OutOfStep};
    idf[i] = keyword_rank::idf_of(n_rows, hits);
    if (!std::isfinite(idf[i])) return WalkResult{Unusable::OutOfStep};
    if (!found) {
      cursors[i].done = true;
      continue;
    }
    const double f = static_cast<double>(max_count);
    ub[i] = idf[i] * ((f * (K1 + 1.0)) / (f + K1 * (1 - B)));
    LR_TRY_ASSIGN(auto blocks, sql::Stmt::prepare(store, "SELECT last_rowid, entries, max_count, data FROM "
                                                         "keyword_blocks WHERE term_id = ?1 ORDER BY last_rowid"));
    blocks.bind(1, id);
    std::int64_t held = 0;
    auto& cur = cursors[i];
    for (;;) {
      LR_TRY_ASSIGN(bool row, blocks.step());
      if (!row) break;
      const std::int64_t last = blocks.integer(0), entries = blocks.integer(1), block_max = blocks.integer(2);
      LR_TRY(blocks.check());
      if (sqlite3_column_type(blocks.raw(), 3) != SQLITE_BLOB || entries <= 0 || block_max < 0 ||
          block_max > max_count) {
        return WalkResult{Unusable::OutOfStep};
      }
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(blocks.raw(), 3));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(blocks.raw(), 3));
      cur.blocks.push_back(StoredBlock{last, static_cast<std::size_t>(entries), static_cast<std::uint32_t>(block_max),
                                       cur.bytes.size(), size});
      cur.bytes.insert(cur.bytes.end(), data, data + size);
      held += entries;
    }
    if (held != hits) return WalkResult{Unusable::OutOfStep};
    cursors[i].start();
    if (cursors[i].damaged) return WalkResult{Unusable::OutOfStep};
  }

  // Terms by rising bound; a prefix whose bounds together cannot beat the bar
  // never brings a row in by itself.
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ub[a] < ub[b]; });
  std::vector<double> prefix(m + 1, 0.0);
  for (std::size_t j = 0; j < m; ++j) prefix[j + 1] = prefix[j] + ub[order[j]];
  auto beaten = [](double bound, const keyword_rank::Bar& bar) {
    return bar.set && bound * (1.0 + BOUND_SLACK) <= bar.score;
  };

  // A term's bound on the rows of one block, from the block's largest count.
  auto block_bound = [&](std::size_t i, std::uint32_t count) {
    const double f = static_cast<double>(count);
    return std::min(ub[i], idf[i] * ((f * (K1 + 1.0)) / (f + K1 * (1 - B))));
  };
  keyword_rank::Bar bar;
  std::size_t essential = 0;
  std::vector<double> freq(m, 0.0);
  for (;;) {
    std::int64_t next = INT64_MAX;
    for (std::size_t j = essential; j < m; ++j) {
      const auto& cur = cursors[order[j]];
      if (cur.ready()) next = std::min(next, cur.rowid());
    }
    if (next == INT64_MAX) break;
    std::fill(freq.begin(), freq.end(), 0.0);
    double bound = 0.0;
    for (std::size_t j = essential; j < m; ++j) {
      const auto& cur = cursors[order[j]];
      if (cur.at(next)) {
        freq[order[j]] = cur.cur[cur.pos].count;
        bound += block_bound(order[j], cur.blocks[cur.block].max_count);
      }
    }
    bool skip = false;
    for (std::size_t j = essential; j-- > 0;) {
      auto& cur = cursors[order[j]];
      // The term's most on this row: nothing when no block can hold it, else
      // what the largest count of the block that would hold it gives.
      double most = 0.0;
      if (cur.to_block(next)) {
        most = cur.ready() && cur.rowid() > next ? 0.0 : block_bound(order[j], cur.blocks[cur.block].max_count);
      }
      if (beaten(bound + most + prefix[j], bar)) {
        skip = true;
        break;
      }
      if (most == 0.0) continue;
      cur.seek(next);
      if (cur.damaged) return std::unexpected(DbError{0, "keyword postings block does not decode"});
      if (cur.at(next)) {
        freq[order[j]] = cur.cur[cur.pos].count;
        bound += most;
      }
    }
    if (!skip && !beaten(bound, bar)) {
      LR_TRY_ASSIGN(auto size, row_size(store, next));
      // A row FTS5 keeps no size for is not one it would give.
      if (size) {
        const double score = keyword_rank::row_score(idf, freq, avgdl, static_cast<double>(*size));
        if (!bar.set || score > bar.score) {
          LR_TRY_ASSIGN(bar, admit(keyword_rank::Candidate{next, score}));
          while (essential < m && beaten(prefix[essential + 1], bar)) ++essential;
        }
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      auto& cur = cursors[j];
      if (cur.at(next)) cur.next();
      if (cur.damaged) return std::unexpected(DbError{0, "keyword postings block does not decode"});
    }
  }
  return WalkResult{Unusable::None};
}

void report_unusable(sqlite3* db, Unusable why) {
  Connection* c = connection_of(db);
  if (c == nullptr || c->reported || why == Unusable::None || why == Unusable::Expression || why == Unusable::Empty) {
    return;
  }
  c->reported = true;
  const char* reason = why == Unusable::Building ? "building" : why == Unusable::Missing ? "missing" : "out_of_step";
  emit_diag("LR-12", {{"keyword_postings", "off"}, {"reason", reason}, {"ranking", "one_pass"}});
}

DbResult<SideSizes> sizes(sqlite3* db) {
  SideSizes out;
  auto st = sql::Stmt::prepare(db, "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name");
  if (!st) return out;
  for (;;) {
    LR_TRY_ASSIGN(bool row, st->step());
    if (!row) break;
    const std::string name = st->text(0);
    const std::int64_t bytes = st->integer(1);
    LR_TRY(st->check());
    if (name.rfind("keyword_", 0) == 0 || name.rfind("sqlite_autoindex_keyword_", 0) == 0) out.postings_bytes += bytes;
    if (name.rfind("chunks_fts_", 0) == 0) out.fts_bytes += bytes;
  }
  return out;
}

}  // namespace bv::local_retrieval::keyword_postings
