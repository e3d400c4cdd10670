#include "search/keyword_postings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <iterator>
#include <new>
#include <utility>

#include "base/diagnostics.hpp"
#include "search/keyword_rank.hpp"
#include "search/keyword_side.hpp"
#include "store/connection_context.hpp"

namespace bv::local_retrieval::keyword_postings {
namespace {

constexpr const char* NOTE_FUNCTION = "bv_keyword_note";
// Bytes of notes held at most: past them the notes are written at once,
// inside the open transaction, so revoking a folder or wiping the index
// holds a few megabytes however many chunks it removes.
constexpr std::size_t MAX_NOTE_BYTES = std::size_t{8} << 20;
// The layout of the blocks and pages: 2 since they carry their checksum, 3
// since it covers the key they are stored under and a term's row count.
constexpr std::int64_t LAYOUT = 3;
// FTS5 cuts longer tokens to this many bytes before indexing them.
constexpr int MAX_TOKEN_BYTES = 32768;
// A term of at most this many rows keeps them in its own row of
// keyword_terms; a larger one in blocks, until it shrinks to half of it.
constexpr std::size_t INLINE_ROWS = BLOCK_ROWS;
constexpr std::size_t INLINE_AGAIN_ROWS = BLOCK_ROWS / 2;

constexpr std::string_view SIDE_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS keyword_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  complete INTEGER NOT NULL,
  built_through INTEGER NOT NULL,
  fts_changes INTEGER NOT NULL DEFAULT 0,
  side_changes INTEGER NOT NULL DEFAULT 0,
  rows INTEGER NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0,
  generation INTEGER NOT NULL DEFAULT 0,
  clearing INTEGER NOT NULL DEFAULT 0,
  layout INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS keyword_terms (
  term TEXT PRIMARY KEY,
  rows INTEGER NOT NULL,
  data BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS keyword_blocks (
  term TEXT NOT NULL,
  last_rowid INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (term, last_rowid)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS keyword_sizes (
  page INTEGER PRIMARY KEY,
  data BLOB NOT NULL
);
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

// ---- per-connection state --------------------------------------------------

DbResult<void> write_notes(sqlite3* db, Connection* c, bool at_commit);

void note_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* c = static_cast<Connection*>(sqlite3_user_data(ctx));
  sqlite3_result_null(ctx);
  // Once a note is missing the postings are rebuilt: later ones do not matter.
  if (argc != 3 || c->failed) return;
  try {
    Note n{sqlite3_value_int64(argv[0]), sqlite3_value_int(argv[2]) < 0 ? -1 : 1, {}};
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const int bytes = sqlite3_value_bytes(argv[1]);
    if (text != nullptr && c->tokenizer->document(std::string_view(text, static_cast<std::size_t>(bytes)), n.tokens) !=
                               SQLITE_OK) {
      c->failed = true;
      return;
    }
    c->bytes += note_bytes(n);
    c->notes.push_back(std::move(n));
  } catch (const std::bad_alloc&) {
    c->failed = true;
    return;
  }
  if (c->bytes >= MAX_NOTE_BYTES && !write_notes(c->db, c, false)) {
    // The change itself goes on; the postings are rebuilt after it.
    c->notes.resize(c->committed);
    c->failed = true;
  }
}

// Every commit, of a transaction or of a statement outside one: the notes
// held from here on are of committed changes.
int on_commit(void* p) {
  auto* c = static_cast<Connection*>(p);
  c->committed = c->notes.size();
  c->lost = !c->marked && (c->lost || c->failed);
  c->failed = c->marked = false;
  c->written_committed.clear();
  return 0;
}

// Only what the rolled-back transaction noted goes; notes of earlier
// committed changes stay to be written.
void on_rollback(void* p) {
  auto* c = static_cast<Connection*>(p);
  c->notes.resize(std::min(c->committed, c->notes.size()));
  // Notes of committed changes the transaction wrote went with it: they
  // are held again, ahead of the later ones.
  if (!c->written_committed.empty()) {
    c->notes.insert(c->notes.begin(), std::make_move_iterator(c->written_committed.begin()),
                    std::make_move_iterator(c->written_committed.end()));
    c->written_committed.clear();
  }
  c->committed = c->notes.size();
  c->bytes = 0;
  for (const auto& n : c->notes) c->bytes += note_bytes(n);
  c->failed = c->marked = false;
  c->cache.clear();
}

// ---- applying changes ------------------------------------------------------

// One block of a term being changed: its entries, the key it is stored
// under (none for a new block) and whether it is the term's last.
struct OpenBlock {
  std::optional<std::int64_t> stored_key;
  std::vector<Posting> entries;
  bool last = false;
  bool changed = false;
};

// A stored block's rows appended to out; false when damaged.
bool decode_stored(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> key, std::vector<Posting>& out) {
  const auto bytes = unsealed(stored, key);
  return bytes && decode_block(*bytes, out);
}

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

  // Applies the ops of one term in row-id order (a row's own ops in the
  // order given); false when the postings do not hold what the ops say
  // they hold, or a block does not decode (out of step).
  DbResult<bool> apply_term(const std::string& term, const std::vector<Op>& ops) {
    LR_TRY_ASSIGN(auto* st, stmt(0, "SELECT rows, data FROM keyword_terms WHERE term = ?1"));
    st->bind(1, term);
    LR_TRY_ASSIGN(bool found, st->step());
    std::vector<Posting> all;
    if (found) {
      const std::int64_t rows = st->integer(0);
      const std::vector<std::uint8_t> data = st->blob(1);
      LR_TRY(st->check());
      const auto bytes = unsealed(data, term_row_key(term, rows));
      if (!bytes) return false;
      // The seal alone: the term's rows are in blocks.
      if (bytes->empty()) return apply_in_blocks(term, rows, ops);
      if (!decode_block(*bytes, all) || static_cast<std::int64_t>(all.size()) != rows) return false;
    }
    const bool in_step = merge_ops(all, ops);
    LR_TRY(write_whole(term, all));
    return in_step;
  }

  // Applies the size changes (in row-id order).
  DbResult<bool> apply_sizes(std::span<const Op> ops) {
    bool in_step = true;
    std::array<std::uint32_t, SIZE_PAGE_ROWS> entries{};
    for (std::size_t i = 0; i < ops.size();) {
      const std::int64_t page = size_page_of(ops[i].rowid);
      LR_TRY_ASSIGN(auto* st, stmt(9, "SELECT data FROM keyword_sizes WHERE page = ?1"));
      st->bind(1, page);
      LR_TRY_ASSIGN(bool found, st->step());
      entries.fill(0);
      if (found) {
        const auto bytes = st->blob(0);
        LR_TRY(st->check());
        const auto page_bytes = unsealed(bytes, size_page_key(page));
        if (!page_bytes || !decode_size_page(*page_bytes, entries)) in_step = false;
      }
      std::size_t end = i;
      while (end < ops.size() && size_page_of(ops[end].rowid) == page) ++end;
      in_step = apply_size_ops(entries, ops.subspan(i, end - i)) && in_step;
      i = end;
      const auto bytes = encode_size_page(entries);
      if (bytes.empty()) {
        LR_TRY_ASSIGN(auto* del, stmt(11, "DELETE FROM keyword_sizes WHERE page = ?1"));
        del->bind(1, page);
        LR_TRY(del->run());
      } else {
        LR_TRY_ASSIGN(auto* up, stmt(10, "INSERT INTO keyword_sizes (page, data) VALUES (?1, ?2) ON CONFLICT(page) "
                                         "DO UPDATE SET data = excluded.data"));
        up->bind(1, page).bind_blob(2, sealed(bytes, size_page_key(page)));
        LR_TRY(up->run());
      }
    }
    return in_step;
  }

 private:
  // A term's rows written anew in its own row, or in blocks when they are many.
  DbResult<void> write_whole(const std::string& term, const std::vector<Posting>& all) {
    if (all.empty()) {
      LR_TRY_ASSIGN(auto* del, stmt(1, "DELETE FROM keyword_terms WHERE term = ?1"));
      del->bind(1, term);
      return del->run();
    }
    std::vector<std::uint8_t> inline_block;
    if (all.size() <= INLINE_ROWS) {
      inline_block = encode_block(all);
    } else {
      for (const auto run : whole_runs(all)) LR_TRY(insert_block(term, run));
    }
    return upsert_term(term, static_cast<std::int64_t>(all.size()), std::move(inline_block));
  }

  // The term's own row: its block, or none when its rows are in blocks.
  DbResult<void> upsert_term(const std::string& term, std::int64_t rows, std::vector<std::uint8_t> inline_block) {
    LR_TRY_ASSIGN(auto* up, stmt(3, "INSERT INTO keyword_terms (term, rows, data) VALUES (?1, ?2, ?3) ON "
                                    "CONFLICT(term) DO UPDATE SET rows = excluded.rows, data = excluded.data"));
    up->bind(1, term).bind(2, rows).bind_blob(3, sealed(std::move(inline_block), term_row_key(term, rows)));
    return up->run();
  }

  DbResult<void> insert_block(const std::string& term, std::span<const Posting> part) {
    LR_TRY_ASSIGN(auto* ins, stmt(7, "INSERT INTO keyword_blocks (term, last_rowid, data) VALUES (?1, ?2, ?3)"));
    ins->bind(1, term)
        .bind(2, part.back().rowid)
        .bind_blob(3, sealed(encode_block(part), block_key(term, part.back().rowid)));
    return ins->run();
  }

  DbResult<bool> apply_in_blocks(const std::string& term, std::int64_t rows, const std::vector<Op>& ops) {
    bool in_step = true;
    std::optional<OpenBlock> open;
    for (const auto& op : ops) {
      if (!open || !covers(*open, op.rowid)) {
        if (open) LR_TRY(store_block(term, *open));
        LR_TRY_ASSIGN(open, load_block(term, op.rowid));
        if (!open) return false;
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
          LR_TRY(store_block(term, *open));
          open = OpenBlock{std::nullopt, {}, true, true};
          open->entries.push_back({op.rowid, op.count});
        } else {
          e.insert(it, Posting{op.rowid, op.count});
          open->changed = true;
        }
        ++rows;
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
    if (open) LR_TRY(store_block(term, *open));
    if (rows <= 0) {
      LR_TRY_ASSIGN(auto* del, stmt(1, "DELETE FROM keyword_terms WHERE term = ?1"));
      del->bind(1, term);
      LR_TRY(del->run());
      LR_TRY(delete_blocks(term));
      return in_step && rows == 0;
    }
    if (static_cast<std::size_t>(rows) <= INLINE_AGAIN_ROWS) {
      // Few enough to go back into the term's own row.
      std::vector<Posting> all;
      LR_TRY_ASSIGN(auto* st,
                    stmt(8, "SELECT last_rowid, data FROM keyword_blocks WHERE term = ?1 ORDER BY last_rowid"));
      st->bind(1, term);
      for (;;) {
        LR_TRY_ASSIGN(bool row, st->step());
        if (!row) break;
        const std::int64_t last = st->integer(0);
        const auto data = st->blob(1);
        LR_TRY(st->check());
        if (!decode_stored(data, block_key(term, last), all)) return false;
      }
      if (static_cast<std::int64_t>(all.size()) != rows) return false;
      LR_TRY(delete_blocks(term));
      LR_TRY(write_whole(term, all));
      return in_step;
    }
    LR_TRY(upsert_term(term, rows, {}));
    return in_step;
  }

  DbResult<void> delete_blocks(const std::string& term) {
    LR_TRY_ASSIGN(auto* blocks, stmt(2, "DELETE FROM keyword_blocks WHERE term = ?1"));
    blocks->bind(1, term);
    return blocks->run();
  }

  // Whether a later (not smaller) row id still belongs in the open block
  // without looking at its neighbours; otherwise the block is stored and the
  // right one loaded.
  static bool covers(const OpenBlock& b, std::int64_t rowid) {
    if (b.entries.empty()) return b.last && !b.stored_key;
    return rowid >= b.entries.front().rowid && (rowid <= b.entries.back().rowid || b.last);
  }

  // The block a row id belongs in: the first whose last row id is not below
  // it, else the term's last block; none when it does not decode.
  DbResult<std::optional<OpenBlock>> load_block(const std::string& term, std::int64_t rowid) {
    LR_TRY_ASSIGN(auto* st, stmt(4, "SELECT last_rowid, data, last_rowid = (SELECT MAX(last_rowid) FROM "
                                    "keyword_blocks WHERE term = ?1) FROM keyword_blocks WHERE term = ?1 AND "
                                    "last_rowid >= ?2 ORDER BY last_rowid LIMIT 1"));
    st->bind(1, term).bind(2, rowid);
    LR_TRY_ASSIGN(bool row, st->step());
    if (!row) {
      LR_TRY_ASSIGN(auto* last, stmt(5, "SELECT last_rowid, data, 1 FROM keyword_blocks WHERE term = ?1 ORDER BY "
                                        "last_rowid DESC LIMIT 1"));
      last->bind(1, term);
      LR_TRY_ASSIGN(bool any, last->step());
      if (!any) return std::optional<OpenBlock>(OpenBlock{std::nullopt, {}, true, false});
      return read_open(term, *last);
    }
    return read_open(term, *st);
  }

  static DbResult<std::optional<OpenBlock>> read_open(const std::string& term, sql::Stmt& st) {
    OpenBlock b;
    b.stored_key = st.integer(0);
    const auto data = st.blob(1);
    b.last = st.integer(2) != 0;
    LR_TRY(st.check());
    if (!decode_stored(data, block_key(term, *b.stored_key), b.entries) || b.entries.back().rowid != *b.stored_key) {
      return std::optional<OpenBlock>{};
    }
    return std::optional<OpenBlock>(std::move(b));
  }

  DbResult<void> store_block(const std::string& term, OpenBlock& b) {
    if (!b.changed) return {};
    if (b.stored_key) {
      LR_TRY_ASSIGN(auto* del, stmt(6, "DELETE FROM keyword_blocks WHERE term = ?1 AND last_rowid = ?2"));
      del->bind(1, term).bind(2, *b.stored_key);
      LR_TRY(del->run());
    }
    // A block grown past twice its size in the middle of a term is split.
    for (const auto run : block_runs(b.entries)) LR_TRY(insert_block(term, run));
    b.stored_key = b.entries.empty() ? std::nullopt : std::optional(b.entries.back().rowid);
    b.changed = false;
    return {};
  }

  sqlite3* db_;
  std::array<std::optional<sql::Stmt>, 12> statements_;
};

// A state row to start from: no postings, complete when there are no chunk
// rows, else to be built in batches.
DbResult<void> insert_state(sqlite3* db, bool complete) {
  return sql::run(db,
                  "INSERT INTO keyword_state (id, complete, built_through, generation, layout) VALUES (1, ?1, 0, "
                  "random(), ?2)",
                  std::int64_t{complete ? 1 : 0}, LAYOUT);
}

// Empty postings and a state to start from. Only where the side tables are
// known to be small (none yet, or a wiped index): otherwise mark_rebuild.
// What the connection's walks read (c, once attached) is stale after it.
DbResult<void> reset_state(sqlite3* db, Connection* c) {
  if (c != nullptr) c->cache.clear();
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM chunks)"));
  LR_TRY_ASSIGN(auto any, sql::single_integer(st));
  LR_TRY(sql::exec(db, "DELETE FROM keyword_state; DELETE FROM keyword_terms; DELETE FROM keyword_blocks; DELETE "
                       "FROM keyword_sizes"));
  return insert_state(db, any == 0);
}

// The postings are to be built again from the rows, in the background: the
// old ones are cleared in batches first (build_step), and a new generation
// keeps every connection from reading them meanwhile.
DbResult<void> mark_rebuild(sqlite3* db, Connection* c) {
  if (c != nullptr) {
    c->marked = true;
    c->cache.clear();
  }
  return sql::run(db,
                  "UPDATE keyword_state SET complete = 0, built_through = 0, clearing = 1, rows = 0, tokens = 0, "
                  "side_changes = 0, layout = ?1, generation = random() WHERE id = 1",
                  LAYOUT);
}

// Applies notes (those of rows the postings hold, when a build is under way);
// counted says how many changes they stand for in the persistent counter.
// at_commit: the transaction's last notes (a missing state row is then
// settled); otherwise a part written early, inside the open transaction.
DbResult<void> apply_notes(sqlite3* db, Connection* c, std::vector<Note>& notes, bool failed, bool counted,
                           bool at_commit) {
  LR_TRY_ASSIGN(auto state, read_state(db));
  if (!state) {
    c->cache.clear();
    // The state went with everything else (the index was wiped). Until the
    // transaction ends its notes only count as a whole.
    if (!at_commit) {
      c->failed = true;
      return {};
    }
    // An empty index needs none; when every row there is now is in these
    // notes, the postings start from them; otherwise they are built from
    // the rows. Either way a note missed is settled here.
    c->marked = true;
    LR_TRY_ASSIGN(auto count_st, sql::Stmt::prepare(db, "SELECT COUNT(*) FROM chunks"));
    LR_TRY_ASSIGN(auto count, sql::single_integer(count_st));
    if (count == 0) {
      return sql::exec(db, "DELETE FROM keyword_terms; DELETE FROM keyword_blocks; DELETE FROM keyword_sizes");
    }
    std::int64_t net = 0;
    for (const auto& n : notes) net += n.sign;
    if (!counted || failed || net != count) return reset_state(db, c);
    LR_TRY(sql::exec(db, "DELETE FROM keyword_terms; DELETE FROM keyword_blocks; DELETE FROM keyword_sizes"));
    LR_TRY(insert_state(db, true));
    LR_TRY(apply_notes(db, c, notes, false, false, true));
    c->cache.clear();
    return sql::exec(db, "UPDATE keyword_state SET side_changes = fts_changes WHERE id = 1 AND complete = 1");
  }
  if (failed) return mark_rebuild(db, c);
  // Terms this connection read before stay true unless these notes touch them.
  const bool cache_holds = counted && c->cache.holds(*state);
  const auto [by_term, sizes, rows, tokens] = changes_of(notes, state->complete, state->built_through);
  Applier applier(db);
  LR_TRY_ASSIGN(bool in_step, applier.apply_sizes(sizes));
  for (const auto& [term, ops] : by_term) {
    LR_TRY_ASSIGN(bool ok, applier.apply_term(term, ops));
    in_step = in_step && ok;
  }
  // Postings that do not hold what the notes say they hold are damaged.
  if (!in_step) return mark_rebuild(db, c);
  const auto changes = counted ? static_cast<std::int64_t>(notes.size()) : 0;
  LR_TRY(sql::run(db, "UPDATE keyword_state SET rows = rows + ?1, tokens = tokens + ?2, side_changes = side_changes + "
                      "?3 WHERE id = 1",
                  rows, tokens, changes));
  if (!cache_holds) {
    c->cache.clear();
    return {};
  }
  for (const auto& [term, ops] : by_term) {
    if (auto it = c->cache.terms.find(term); it != c->cache.terms.end()) {
      c->cache.term_bytes -= it->second.bytes.size();
      c->cache.terms.erase(it);
    }
  }
  if (!sizes.empty()) c->cache.sizes.reset();
  c->cache.changes = state->side_changes + changes;
  return {};
}

// Writes every held note inside the open transaction.
DbResult<void> write_notes(sqlite3* db, Connection* c, bool at_commit) {
  if (c->notes.empty() && !c->failed && !c->lost) return {};
  std::vector<Note> notes = std::move(c->notes);
  c->notes.clear();
  c->bytes = 0;
  const std::size_t committed = std::exchange(c->committed, 0);
  auto written = apply_notes(db, c, notes, c->failed || c->lost, true, at_commit);
  // Kept until the transaction commits (at most one bound of them: past
  // it, notes are written by the statement that took them).
  c->written_committed.insert(c->written_committed.end(), std::make_move_iterator(notes.begin()),
                              std::make_move_iterator(notes.begin() + static_cast<std::ptrdiff_t>(committed)));
  return written;
}

// Damage a walk found is marked for its rebuild, unless the postings it read
// were replaced meanwhile.
DbResult<void> record_damage(sqlite3* db, Connection* c) {
  if (!c->damaged) return {};
  const std::int64_t generation = *c->damaged;
  c->damaged.reset();
  LR_TRY_ASSIGN(auto state, read_state(db));
  if (!state || state->generation != generation || !state->complete) return {};
  return mark_rebuild(db, c);
}

DbResult<void> before_commit(ConnectionContext& context) {
  sqlite3* db = context.db;
  Connection* c = &*context.keyword;
  LR_TRY(write_notes(db, c, true));
  // A transaction that only read is not made to write.
  if (c->damaged && sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) LR_TRY(record_damage(db, c));
  return {};
}

// Removes up to batch more rows of each side table; true once all are empty.
DbResult<bool> clear_some(sqlite3* db, std::int64_t batch) {
  LR_TRY(sql::run(db, "DELETE FROM keyword_terms WHERE term IN (SELECT term FROM keyword_terms LIMIT ?1)", batch));
  LR_TRY(sql::run(db,
                  "DELETE FROM keyword_blocks WHERE (term, last_rowid) IN (SELECT term, last_rowid FROM keyword_blocks "
                  "LIMIT ?1)",
                  batch));
  LR_TRY(sql::run(db, "DELETE FROM keyword_sizes WHERE page IN (SELECT page FROM keyword_sizes LIMIT ?1)", batch));
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT NOT EXISTS (SELECT 1 FROM keyword_terms) AND NOT EXISTS "
                                                "(SELECT 1 FROM keyword_blocks) AND NOT EXISTS (SELECT 1 FROM "
                                                "keyword_sizes)"));
  LR_TRY_ASSIGN(auto empty, sql::single_integer(st));
  return empty != 0;
}

// Columns the state row gained after its first layout.
DbResult<void> add_state_columns(sqlite3* db) {
  for (const char* column : {"generation INTEGER NOT NULL DEFAULT 0", "clearing INTEGER NOT NULL DEFAULT 0",
                             "layout INTEGER NOT NULL DEFAULT 1"}) {
    const std::string_view decl(column);
    const std::string name(decl.substr(0, decl.find(' ')));
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM pragma_table_info('keyword_state') "
                                                  "WHERE name = ?1)"));
    st.bind(1, name);
    LR_TRY_ASSIGN(auto present, sql::single_integer(st));
    if (present == 0) LR_TRY(sql::exec(db, fmt::format("ALTER TABLE keyword_state ADD COLUMN {}", decl)));
  }
  return {};
}

// Side tables of the layout before this one (per-term ids, varint blocks),
// which are built again from the rows.
DbResult<bool> drop_earlier_layout(sqlite3* db) {
  std::int64_t earlier = 0;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM pragma_table_info('keyword_blocks') "
                                                  "WHERE name = 'term_id') OR EXISTS (SELECT 1 FROM "
                                                  "pragma_table_info('keyword_terms') WHERE name = 'id')"));
    LR_TRY_ASSIGN(earlier, sql::single_integer(st));
  }
  if (earlier == 0) return false;
  LR_TRY(sql::exec(db, "DROP TABLE IF EXISTS keyword_blocks; DROP TABLE IF EXISTS keyword_terms"));
  return true;
}

}  // namespace

// ---- shared with the walk --------------------------------------------------

DbResult<void> write_pending(RetrievalStore& store) {
  sqlite3* db = store.db();
  Connection* c = connection_of(store);
  if (c == nullptr || sqlite3_get_autocommit(db) == 0) return {};
  if (c->notes.empty() && !c->failed && !c->lost && !c->damaged) return {};
  // Changes made outside a transaction committed by themselves; their notes
  // (and damage a walk found) are written now, in a transaction of their own.
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  LR_TRY(record_damage(db, c));
  return tx.commit();
}

DbResult<void> write_open(RetrievalStore& store) {
  Connection* c = connection_of(store);
  if (c == nullptr) return {};
  return write_notes(store.db(), c, false);
}

Connection* connection_of(RetrievalStore& store) {
  auto& keyword = store.context().keyword;
  return keyword ? &*keyword : nullptr;
}

DbResult<std::optional<State>> read_state_from(sql::Stmt st) {
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<State>{};
  State s{st.integer(0) != 0, st.integer(1), st.integer(2), st.integer(3), st.integer(4),
          st.integer(5),       st.integer(6), st.integer(7) != 0, st.integer(8)};
  LR_TRY(st.check());
  return std::optional<State>(s);
}

DbResult<std::optional<State>> read_state(sqlite3* db) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, STATE_SQL));
  return read_state_from(std::move(st));
}

DbResult<std::unique_ptr<Tokenizer>> Tokenizer::create(sqlite3* db) {
  LR_TRY_ASSIGN(fts5_api * api, keyword_rank::fts5_api_of(db));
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

Tokenizer::~Tokenizer() {
  if (instance_ != nullptr) module_.xDelete(instance_);
}

int Tokenizer::tokens(std::string_view text, int flags, std::vector<std::string>& out) {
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

int Tokenizer::document(std::string_view text, Tokens& out) {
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

// ---- the library's calls ---------------------------------------------------

DbResult<void> migrate(RetrievalStore& store) {
  sqlite3* db = store.db();
  LR_TRY(sql::exec(db, "SAVEPOINT keyword_postings"));
  auto body = [&]() -> DbResult<void> {
    LR_TRY_ASSIGN(bool dropped, drop_earlier_layout(db));
    LR_TRY(sql::exec(db, SIDE_TABLES));
    LR_TRY(add_state_columns(db));
    LR_TRY_ASSIGN(auto state, read_state(db));
    // A store from before the postings: its rows are built in batches later.
    if (!state) return reset_state(db, connection_of(store));
    // Counts apart when no connection is open yet mean changes the postings
    // never saw, and blocks without their checksum cannot be trusted: they
    // are built again from the rows in the background. Only the state row
    // is written here, so opening a large index does not wait for it.
    if (!dropped && state->side_changes == state->fts_changes && state->layout == LAYOUT) return {};
    if (state->clearing && state->layout == LAYOUT) return {};
    return mark_rebuild(db, nullptr);
  };
  auto r = body();
  if (!r) {
    (void)sql::exec(db, "ROLLBACK TO keyword_postings");
    (void)sql::exec(db, "RELEASE keyword_postings");
    return r;
  }
  return sql::exec(db, "RELEASE keyword_postings");
}

DbResult<void> attach(RetrievalStore& store) {
  sqlite3* db = store.db();
  auto& context = store.context();
  LR_TRY_ASSIGN(auto tokenizer, Tokenizer::create(db));
  Connection* c = &context.keyword.emplace();
  c->db = db;
  c->tokenizer = std::move(tokenizer);
  // The context outlives the function and the hooks: the store owns both.
  if (int rc = sqlite3_create_function_v2(db, NOTE_FUNCTION, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, c, note_function,
                                          nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    context.keyword.reset();
    return std::unexpected(sql::error_with_code(db, rc));
  }
  sqlite3_rollback_hook(db, on_rollback, c);
  sqlite3_commit_hook(db, on_commit, c);
  context.before_commit = before_commit;
  return sql::exec(db, NOTE_TRIGGERS);
}

DbResult<bool> build_step(RetrievalStore& store, std::size_t max_rows) {
  sqlite3* db = store.db();
  Connection* c = connection_of(store);
  if (c == nullptr) return std::unexpected(DbError{0, "keyword postings are not attached to this connection"});
  LR_TRY_ASSIGN(auto tx, sql::Transaction::begin(store));
  // Notes taken before this batch go in first, against the rows built so far.
  LR_TRY(write_notes(db, c, true));
  LR_TRY(record_damage(db, c));
  LR_TRY_ASSIGN(auto state, read_state(db));
  if (!state) {
    LR_TRY_ASSIGN(auto empty_st, sql::Stmt::prepare(db, "SELECT NOT EXISTS (SELECT 1 FROM chunks)"));
    LR_TRY_ASSIGN(auto empty, sql::single_integer(empty_st));
    if (empty != 0) {
      LR_TRY(tx.commit());
      return true;
    }
    LR_TRY(reset_state(db, c));
    LR_TRY_ASSIGN(state, read_state(db));
    if (!state) return std::unexpected(sql::no_rows_error());
  }
  if (state->complete) {
    LR_TRY(tx.commit());
    return true;
  }
  c->cache.clear();
  if (state->clearing) {
    LR_TRY_ASSIGN(bool cleared, clear_some(db, static_cast<std::int64_t>(std::max<std::size_t>(max_rows, 64))));
    if (cleared) LR_TRY(sql::exec(db, "UPDATE keyword_state SET clearing = 0 WHERE id = 1"));
    LR_TRY(tx.commit());
    return false;
  }
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(db, "SELECT rowid, text FROM chunks WHERE rowid > ?1 ORDER BY rowid LIMIT ?2"));
  st.bind(1, state->built_through).bind(2, static_cast<std::int64_t>(max_rows));
  std::vector<Note> notes;
  std::size_t held = 0;
  std::int64_t last = state->built_through;
  bool done = false;
  // Long rows end a batch early: it holds what one flush of notes may.
  while (held < MAX_NOTE_BYTES) {
    LR_TRY_ASSIGN(bool row, st.step());
    if (!row) {
      done = notes.size() < max_rows;
      break;
    }
    Note n{st.integer(0), 1, {}};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 1));
    const int bytes = sqlite3_column_bytes(st.raw(), 1);
    LR_TRY(st.check());
    if (text != nullptr &&
        c->tokenizer->document(std::string_view(text, static_cast<std::size_t>(bytes)), n.tokens) != SQLITE_OK) {
      return std::unexpected(DbError{SQLITE_ERROR, "the full-text tokenizer failed"});
    }
    last = n.rowid;
    held += note_bytes(n);
    notes.push_back(std::move(n));
  }
  LR_TRY(sql::run(db, "UPDATE keyword_state SET built_through = ?1 WHERE id = 1", last));
  LR_TRY(apply_notes(db, c, notes, false, false, true));
  if (done) {
    // Every row is in: from here the counts of both sides move together
    // (unless the batch found the postings damaged and started over).
    LR_TRY(sql::run(db, "UPDATE keyword_state SET complete = 1, side_changes = fts_changes WHERE id = 1 AND "
                        "clearing = 0 AND built_through = ?1",
                    last));
  }
  LR_TRY(tx.commit());
  return done;
}

void report_unusable(RetrievalStore& store, Unusable why) {
  Connection* c = connection_of(store);
  if (c == nullptr || c->reported || why == Unusable::None || why == Unusable::Expression || why == Unusable::Empty ||
      why == Unusable::Pending) {
    return;
  }
  c->reported = true;
  const char* reason = why == Unusable::Building  ? "building"
                       : why == Unusable::Missing ? "missing"
                       : why == Unusable::Damaged ? "damaged"
                                                  : "out_of_step";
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
    if (name.rfind("keyword_", 0) == 0) out.postings_bytes += bytes;
    if (name.rfind("chunks_fts_", 0) == 0) out.fts_bytes += bytes;
  }
  return out;
}

}  // namespace bv::local_retrieval::keyword_postings
