#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

// Entries per block that a scan thread takes at a time: the block's codes
// (192 KiB) and version columns stay within the core's second-level cache
// while the sign tables stay in its first two levels.
constexpr std::size_t SCAN_BLOCK = 4096;
// Below this many entries per thread a split costs more than it saves.
constexpr std::size_t SPLIT_MIN_ENTRIES_PER_THREAD = 65536;
constexpr unsigned MAX_SCAN_THREADS = 8;
// How many entries a thread scans between looks at the shared bar.
constexpr std::size_t BAR_LOOK_EVERY = 256;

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

// What every scan thread of one search reads, and the one value they share:
// the highest of their lists' lowest kept values once a list is full. Any
// entry at or below it has `keep` better entries in that list, so no thread
// needs to keep it.
struct ScanShared {
  const QuantIndex &ix;
  const float *tables;
  std::size_t table_count;
  const std::vector<SlotPin> &slot_pins;
  std::size_t keep;
  std::atomic<std::size_t> next_block{0};
  std::size_t blocks;
  alignas(64) std::atomic<Ranked> bar{0};
};

// Eight entries of 48 full tables summed side by side: each score still adds
// its tables in order from table 0, but the eight chains of additions overlap
// in the processor, and the codes are read eight bytes at a time.
inline void score_eight_full(const std::uint8_t *c, const float *t,
                             float *scores) {
  float s0 = -0.0F, s1 = -0.0F, s2 = -0.0F, s3 = -0.0F, s4 = -0.0F,
        s5 = -0.0F, s6 = -0.0F, s7 = -0.0F;
  for (std::size_t w = 0; w < CODE_BYTES / 8; ++w) {
    std::uint64_t c0, c1, c2, c3, c4, c5, c6, c7;
    std::memcpy(&c0, c + 0 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c1, c + 1 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c2, c + 2 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c3, c + 3 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c4, c + 4 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c5, c + 5 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c6, c + 6 * CODE_BYTES + w * 8, 8);
    std::memcpy(&c7, c + 7 * CODE_BYTES + w * 8, 8);
    const float *row = t + w * 8 * 256;
    for (unsigned b = 0; b < 8; ++b, row += 256) {
      s0 += row[(c0 >> (8 * b)) & 0xFF];
      s1 += row[(c1 >> (8 * b)) & 0xFF];
      s2 += row[(c2 >> (8 * b)) & 0xFF];
      s3 += row[(c3 >> (8 * b)) & 0xFF];
      s4 += row[(c4 >> (8 * b)) & 0xFF];
      s5 += row[(c5 >> (8 * b)) & 0xFF];
      s6 += row[(c6 >> (8 * b)) & 0xFF];
      s7 += row[(c7 >> (8 * b)) & 0xFF];
    }
  }
  scores[0] = s0;
  scores[1] = s1;
  scores[2] = s2;
  scores[3] = s3;
  scores[4] = s4;
  scores[5] = s5;
  scores[6] = s6;
  scores[7] = s7;
}

inline float score_one(const std::uint8_t *c, const float *t,
                       std::size_t table_count) {
  float score = -0.0F;
  for (std::size_t k = 0; k < table_count; ++k)
    score += t[k * 256 + c[k]];
  return score;
}

// One thread's part: blocks taken in turn from the shared counter, the best
// entries kept in a min-heap of the thread's own.
std::vector<Ranked> scan_blocks(ScanShared &sh) {
  const QuantIndex &ix = sh.ix;
  const std::size_t n = ix.size();
  const std::greater<Ranked> top_is_smallest;
  const std::uint8_t *codes = ix.codes.data();
  const std::uint16_t *slots = ix.slots.data();
  const std::int64_t *added = ix.version_added.data();
  const std::int64_t *removed = ix.version_removed.data();
  const SlotPin *slot_pins = sh.slot_pins.data();
  const bool full_tables = sh.table_count == CODE_BYTES;
  std::vector<Ranked> heap;
  heap.reserve(std::min(sh.keep, n));
  // Entries at or below bar are not kept; 0 ranks below every entry.
  Ranked bar = 0;
  std::size_t since_look = 0;
  auto share_bar = [&] {
    Ranked seen = sh.bar.load(std::memory_order_relaxed);
    if (heap.size() == sh.keep) {
      const Ranked mine = heap.front();
      while (mine > seen &&
             !sh.bar.compare_exchange_weak(seen, mine,
                                           std::memory_order_relaxed)) {
      }
      bar = std::max(mine, seen);
    } else {
      bar = seen;
    }
  };
  constexpr std::size_t LANES = 8;
  float scores[LANES];
  for (;;) {
    const std::size_t b = sh.next_block.fetch_add(1, std::memory_order_relaxed);
    if (b >= sh.blocks)
      break;
    const std::size_t begin = b * SCAN_BLOCK;
    const std::size_t end = std::min(n, begin + SCAN_BLOCK);
    for (std::size_t group = begin; group < end; group += LANES) {
      const std::size_t lanes = std::min(LANES, end - group);
      if (lanes == LANES && full_tables) {
        score_eight_full(codes + group * CODE_BYTES, sh.tables, scores);
      } else {
        for (std::size_t j = 0; j < lanes; ++j)
          scores[j] = score_one(codes + (group + j) * CODE_BYTES, sh.tables,
                                sh.table_count);
      }
      for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t i = group + j;
        const Ranked r = rank_of(dense_order_key(scores[j]), i);
        if (r <= bar)
          continue;
        const SlotPin &pin = slot_pins[slots[i]];
        const bool visible = pin.pinned ? added[i] <= pin.version &&
                                              pin.version < removed[i]
                                        : removed[i] == REMOVED_NEVER;
        if (!visible)
          continue;
        if (heap.size() < sh.keep) {
          heap.push_back(r);
          std::push_heap(heap.begin(), heap.end(), top_is_smallest);
          if (heap.size() == sh.keep)
            bar = std::max(bar, heap.front());
        } else {
          std::pop_heap(heap.begin(), heap.end(), top_is_smallest);
          heap.back() = r;
          std::push_heap(heap.begin(), heap.end(), top_is_smallest);
          bar = std::max(bar, heap.front());
        }
      }
      if ((since_look += lanes) >= BAR_LOOK_EVERY) {
        since_look = 0;
        share_bar();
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

  // The caller scans too and takes blocks as fast as it can, so a helper
  // thread that starts late or loses its core only leaves more blocks to
  // the others: more threads never make the scan wait much longer than one.
  unsigned parts = std::clamp(threads, 1U, MAX_SCAN_THREADS);
  parts = static_cast<unsigned>(std::min<std::size_t>(
      parts, std::max<std::size_t>(1, n / SPLIT_MIN_ENTRIES_PER_THREAD)));
  ScanShared shared{index, tables.data(), table_count, slot_pins, shortlist};
  shared.blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
  std::vector<std::vector<Ranked>> found(parts);
  if (parts == 1) {
    found[0] = scan_blocks(shared);
  } else {
    std::vector<std::exception_ptr> failures(parts);
    std::vector<std::thread> workers;
    workers.reserve(parts - 1);
    for (unsigned p = 1; p < parts; ++p) {
      workers.emplace_back([&, p] {
        set_current_thread_name("dense-scan");
        try {
          found[p] = scan_blocks(shared);
        } catch (...) {
          failures[p] = std::current_exception();
        }
      });
    }
    try {
      found[0] = scan_blocks(shared);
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
  return dense_rescore_shortlist(store, index, query, limit, positions,
                                 rescore);
}

DbResult<std::vector<SearchHit>>
dense_rescore_shortlist(RetrievalStore &store, const QuantIndex &index,
                        std::span<const float> query, std::size_t limit,
                        std::span<const std::uint64_t> positions,
                        std::size_t rescore) {
  if (query.empty() || positions.empty())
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
