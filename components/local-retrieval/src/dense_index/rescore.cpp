#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <thread>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/quant.hpp"
#include "local-retrieval/search/arms.hpp"
#include "search/chunk_rows.hpp"
#include "search/ordering.hpp"
#include "store/chunk_text.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {
namespace {

constexpr const char *INT8_SQL =
    "SELECT rowid, int8, scale FROM chunk_quant WHERE rowid IN ({})";
constexpr const char *FLOAT_SQL =
    "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, "
    "c.origin, v.embedding, c.page, "
    "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud "
    "FROM chunk_quant q JOIN chunks c ON "
    "c.source_id = q.source_id AND c.id = q.chunk_id JOIN chunk_vectors v ON "
    "v.source_id = q.source_id AND "
    "v.chunk_id = q.chunk_id WHERE q.rowid IN ({})";

// Below this many entries per thread a split costs more than it saves.
constexpr std::size_t SPLIT_MIN_ENTRIES_PER_THREAD = 65536;
constexpr unsigned MAX_SCAN_THREADS = 8;

// (order key, position) packed so that a larger value ranks higher and, for
// equal keys, the earlier position ranks higher.
using Ranked = std::uint64_t;
Ranked rank_of(std::uint32_t key, std::uint64_t pos) {
  return (std::uint64_t{key} << 32) | (0xFFFFFFFFULL - pos);
}
std::uint64_t position_of(Ranked r) {
  return 0xFFFFFFFFULL - (r & 0xFFFFFFFFULL);
}

struct SlotPin {
  bool pinned = false;
  std::int64_t version = 0;
};

std::vector<SlotPin> pins_per_slot(const QuantIndex &index, const Pins &pins) {
  std::vector<SlotPin> out(index.source_ids.size());
  if (!pins || pins->empty())
    return out;
  for (std::size_t s = 0; s < out.size(); ++s) {
    if (auto it = pins->find(index.source_ids[s]); it != pins->end())
      out[s] = {true, it->second};
  }
  return out;
}

// The best `keep` of [begin, end) as a min-heap of Ranked values.
std::vector<Ranked>
scan_range(const QuantIndex &ix, const std::vector<float> &tables,
           std::size_t table_count, const std::vector<SlotPin> &slot_pins,
           std::size_t keep, std::size_t begin, std::size_t end) {
  std::vector<Ranked> heap;
  if (keep == 0)
    return heap;
  heap.reserve(std::min(keep, end - begin));
  const std::greater<Ranked> top_is_smallest;
  const std::uint8_t *codes = ix.codes.data();
  const float *t = tables.data();
  // Eight entries are summed side by side: each score still adds its tables
  // in order, but the eight chains of additions overlap in the processor.
  constexpr std::size_t LANES = 8;
  float scores[LANES];
  for (std::size_t block = begin; block < end; block += LANES) {
    const std::size_t lanes = std::min(LANES, end - block);
    if (lanes == LANES) {
      for (float &s : scores)
        s = -0.0F;
      const std::uint8_t *c = codes + block * CODE_BYTES;
      for (std::size_t k = 0; k < table_count; ++k) {
        const float *row = t + k * 256;
        for (std::size_t j = 0; j < LANES; ++j)
          scores[j] += row[c[j * CODE_BYTES + k]];
      }
    } else {
      for (std::size_t j = 0; j < lanes; ++j) {
        const std::uint8_t *c = codes + (block + j) * CODE_BYTES;
        float score = -0.0F;
        for (std::size_t k = 0; k < table_count; ++k)
          score += t[k * 256 + c[k]];
        scores[j] = score;
      }
    }
    for (std::size_t j = 0; j < lanes; ++j) {
      const std::size_t i = block + j;
      const SlotPin &pin = slot_pins[ix.slots[i]];
      const bool visible = pin.pinned ? ix.version_added[i] <= pin.version &&
                                            pin.version < ix.version_removed[i]
                                      : ix.version_removed[i] == REMOVED_NEVER;
      if (!visible)
        continue;
      const Ranked r = rank_of(dense_order_key(scores[j]), i);
      if (heap.size() < keep) {
        heap.push_back(r);
        std::push_heap(heap.begin(), heap.end(), top_is_smallest);
      } else if (r > heap.front()) {
        std::pop_heap(heap.begin(), heap.end(), top_is_smallest);
        heap.back() = r;
        std::push_heap(heap.begin(), heap.end(), top_is_smallest);
      }
    }
  }
  return heap;
}

} // namespace

std::vector<float> dense_sign_tables(std::span<const float> query) {
  const std::size_t groups = (query.size() + 7) / 8;
  std::vector<float> tables(groups * 256);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t m = std::min<std::size_t>(8, query.size() - 8 * g);
    for (unsigned b = 0; b < 256; ++b) {
      float sum = -0.0F;
      for (std::size_t j = 0; j < m; ++j) {
        const float q = query[8 * g + j];
        sum += ((b >> j) & 1U) != 0 ? q : -q;
      }
      tables[g * 256 + b] = sum;
    }
  }
  return tables;
}

std::uint32_t dense_order_key(float score) {
  const auto bits = std::bit_cast<std::uint32_t>(score);
  return (bits & 0x80000000U) != 0 ? ~bits : bits ^ 0x80000000U;
}

std::vector<std::uint64_t> dense_scan(const QuantIndex &index,
                                      std::span<const float> query,
                                      const Pins &pins, std::size_t shortlist,
                                      unsigned threads) {
  const std::size_t n = index.size();
  if (query.empty() || n == 0 || shortlist == 0)
    return {};
  // Positions share a 64-bit word with the key.
  if (n > 0xFFFFFFFFULL)
    panic("dense index larger than 2^32 entries");
  const auto tables = dense_sign_tables(query);
  const std::size_t table_count = std::min(tables.size() / 256, CODE_BYTES);
  const auto slot_pins = pins_per_slot(index, pins);

  unsigned parts = std::clamp(threads, 1U, MAX_SCAN_THREADS);
  parts = static_cast<unsigned>(std::min<std::size_t>(
      parts, std::max<std::size_t>(1, n / SPLIT_MIN_ENTRIES_PER_THREAD)));
  std::vector<std::vector<Ranked>> found(parts);
  auto run = [&](unsigned p) {
    const std::size_t begin = n * p / parts, end = n * (p + 1) / parts;
    found[p] = scan_range(index, tables, table_count, slot_pins, shortlist,
                          begin, end);
  };
  if (parts == 1) {
    run(0);
  } else {
    std::vector<std::exception_ptr> failures(parts);
    std::vector<std::thread> workers;
    workers.reserve(parts - 1);
    for (unsigned p = 1; p < parts; ++p) {
      workers.emplace_back([&, p] {
        set_current_thread_name("dense-scan");
        try {
          run(p);
        } catch (...) {
          failures[p] = std::current_exception();
        }
      });
    }
    try {
      run(0);
    } catch (...) {
      failures[0] = std::current_exception();
    }
    for (auto &w : workers)
      w.join();
    for (auto &f : failures) {
      if (f)
        std::rethrow_exception(f);
    }
  }
  std::vector<Ranked> all;
  for (auto &f : found)
    all.insert(all.end(), f.begin(), f.end());
  // Each part kept its own best; the best of their union is the one-thread
  // result.
  const std::size_t keep = std::min(shortlist, all.size());
  std::partial_sort(all.begin(),
                    all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    std::greater<>());
  all.resize(keep);
  std::vector<std::uint64_t> positions;
  positions.reserve(keep);
  for (Ranked r : all)
    positions.push_back(position_of(r));
  return positions;
}

DbResult<std::vector<SearchHit>>
dense_rescore(RetrievalStore &store, const QuantIndex &index,
              std::span<const float> query, std::size_t limit, const Pins &pins,
              std::size_t shortlist, std::size_t rescore, unsigned threads) {
  if (query.empty() || index.size() == 0)
    return std::vector<SearchHit>{};
  const auto positions = dense_scan(index, query, pins, shortlist, threads);
  if (positions.empty())
    return std::vector<SearchHit>{};

  const auto q8 = int8_code(query);
  struct Int8Candidate {
    float score;
    std::int64_t qid;
  };
  std::vector<Int8Candidate> int8_candidates;
  int8_candidates.reserve(positions.size());
  for (std::size_t start = 0; start < positions.size(); start += ROWID_BATCH) {
    const std::size_t n = std::min(ROWID_BATCH, positions.size() - start);
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(
                               store.db(), fmt::format(fmt::runtime(INT8_SQL),
                                                       dense_placeholders(n))));
    for (std::size_t k = 0; k < n; ++k)
      st.bind(static_cast<int>(k + 1), index.qids[positions[start + k]]);
    for (;;) {
      LR_TRY_ASSIGN(bool row, st.step());
      if (!row)
        break;
      const auto qid = st.integer(0);
      if (sqlite3_column_type(st.raw(), 1) != SQLITE_BLOB)
        (void)st.blob(1); // records the type error
      const auto *codes =
          static_cast<const std::int8_t *>(sqlite3_column_blob(st.raw(), 1));
      const auto bytes =
          static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 1));
      const double scale = st.real(2);
      LR_TRY(st.check());
      const std::size_t len = std::min(bytes, q8.codes.size());
      std::int32_t dot = 0;
      for (std::size_t i = 0; i < len; ++i)
        dot += std::int32_t{q8.codes[i]} * std::int32_t{codes[i]};
      const float score =
          static_cast<float>(dot) * q8.scale * static_cast<float>(scale);
      int8_candidates.push_back({score, qid});
    }
  }
  std::stable_sort(int8_candidates.begin(), int8_candidates.end(),
                   [](const auto &a, const auto &b) {
                     return search_order::higher_first_nan_last(a.score,
                                                                b.score);
                   });
  if (int8_candidates.size() > rescore)
    int8_candidates.resize(rescore);

  struct FloatCandidate {
    double cosine;
    SearchHit hit;
  };
  std::vector<FloatCandidate> float_candidates;
  float_candidates.reserve(int8_candidates.size());
  for (std::size_t start = 0; start < int8_candidates.size();
       start += ROWID_BATCH) {
    const std::size_t n = std::min(ROWID_BATCH, int8_candidates.size() - start);
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(
                               store.db(), fmt::format(fmt::runtime(FLOAT_SQL),
                                                       dense_placeholders(n))));
    for (std::size_t k = 0; k < n; ++k)
      st.bind(static_cast<int>(k + 1), int8_candidates[start + k].qid);
    for (;;) {
      LR_TRY_ASSIGN(bool row, st.step());
      if (!row)
        break;
      SearchHit h;
      h.id = st.text(0);
      h.source_id = st.text(1);
      h.relative_path = st.text(2);
      h.text = st.text(3);
      h.context_header = st.text(4);
      h.origin = st.text(5);
      const auto embedding = blob_to_floats(st.blob(6));
      LR_TRY(st.check());
      LR_TRY_ASSIGN(h.page, search_rows::read_opt_u32(st, 7));
      auto language = st.opt_text(8);
      LR_TRY_ASSIGN(auto line_start, search_rows::read_opt_u32(st, 9));
      LR_TRY_ASSIGN(auto line_end, search_rows::read_opt_u32(st, 10));
      h.read_with_cloud = st.integer(11) != 0;
      LR_TRY(st.check());
      h.code = code_span_from_columns(language, line_start, line_end);
      const double cosine = embedding.size() == query.size()
                                ? search_cosine(query, embedding)
                                : 0.0;
      float_candidates.push_back({cosine, std::move(h)});
    }
  }
  std::stable_sort(float_candidates.begin(), float_candidates.end(),
                   [](const auto &a, const auto &b) {
                     return search_order::higher_first_nan_last(a.cosine,
                                                                b.cosine);
                   });
  if (float_candidates.size() > limit)
    float_candidates.resize(limit);
  std::vector<SearchHit> hits;
  hits.reserve(float_candidates.size());
  for (auto &c : float_candidates)
    hits.push_back(std::move(c.hit));
  return hits;
}

} // namespace bv::local_retrieval
