// The dense candidate search over the resident codes.
//
// An entry's score is the sum of 48 sign-table values, added in table order
// in single precision; that sum decides the shortlist and its order, so it
// is never computed another way. What makes the scan fast is a bound before
// it: the query's tables cut into 96 tables of four values, each rounded to
// a byte on one common step, give every entry an approximate sum that 32
// entries at a time get from byte shuffles (the processor's vector table
// lookup). The approximate sum is never further from the true one than half
// a step per table plus the rounding of the float sum, so an entry whose
// approximate sum plus that margin falls below the bar (the lowest kept
// score of a full list) cannot be kept, and only the few others are scored
// exactly. Processors without the vector instructions, and queries the
// bound cannot be trusted for (values that are not finite), score every
// entry exactly; the result is the same either way.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "dense_index/scan_threads.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"

namespace bv::local_retrieval {
namespace {

constexpr std::size_t GROUP = CodeTable::GROUP;
// Entries per block that a scan thread takes at a time: the block's codes
// (192 KiB) and version columns stay within the core's second-level cache.
constexpr std::size_t SCAN_BLOCK = 4096;
static_assert(SCAN_BLOCK % GROUP == 0);
// Below this many entries per thread a split costs more than it saves: the
// bound leaves a thread little more than reading its codes, and a thread
// that starts late keeps the others waiting at the end.
constexpr std::size_t SPLIT_MIN_ENTRIES_PER_THREAD = 131072;
constexpr unsigned MAX_SCAN_THREADS = 8;
// How far ahead of the group being summed the scan asks for codes.
constexpr std::size_t PREFETCH_GROUPS = 4;
// How many entries a thread scans between looks at the shared bar.
constexpr std::size_t BAR_LOOK_EVERY = 256;

// (order key, position) packed so that a larger value ranks higher and, for
// equal keys, the earlier position ranks higher.
using Ranked = std::uint64_t;
Ranked rank_of(std::uint32_t key, std::uint64_t pos) { return (std::uint64_t{key} << 32) | (0xFFFFFFFFULL - pos); }
std::uint64_t position_of(Ranked r) { return 0xFFFFFFFFULL - (r & 0xFFFFFFFFULL); }

// The score an order key stands for.
float score_of_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000U) != 0 ? key ^ 0x80000000U : ~key);
}

struct SlotPin {
  bool pinned = false;
  std::int64_t version = 0;
};

std::vector<SlotPin> pins_per_slot(const QuantIndex& index, const Pins& pins) {
  std::vector<SlotPin> out(index.source_ids.size());
  if (!pins || pins->empty()) return out;
  for (std::size_t s = 0; s < out.size(); ++s) {
    if (auto it = pins->find(index.source_ids[s]); it != pins->end()) out[s] = {true, it->second};
  }
  return out;
}

// The byte tables of the bound: for code byte k, its low and its high four
// bits, each table repeated in both halves of a 32-byte register.
struct Bound {
  alignas(32) std::uint8_t low[CODE_BYTES][32];
  alignas(32) std::uint8_t high[CODE_BYTES][32];
  double base = 0.0;    // the true sum of an entry whose table bytes are all 0
  double step = 0.0;    // what one unit of a table byte stands for
  double margin = 0.0;  // how far the true float sum can lie above base + step * bytes

  // Above every true sum of an entry whose byte sum is sum.
  double upper(int sum) const { return base + step * sum + margin; }
  // The smallest byte sum an entry needs to reach score (smaller ones lie
  // below it for certain).
  int least_for(float score) const {
    const double x = (static_cast<double>(score) - base - margin) / step;
    if (!(x > 1.0)) return 0;
    if (x > 32767.0) return 32767;
    return static_cast<int>(std::ceil(x)) - 1;
  }
};

std::optional<Bound> make_bound(std::span<const float> query) {
  const std::size_t dims = std::min(query.size(), CODE_BYTES * 8);
  double total = 0.0;
  double sums[2 * CODE_BYTES] = {};
  for (std::size_t d = 0; d < dims; ++d) {
    if (!std::isfinite(query[d])) return std::nullopt;
    const double a = std::fabs(static_cast<double>(query[d]));
    sums[d / 4] += a;
    total += a;
  }
  // Sums near the float range would round too coarsely for the margin.
  if (!(total > 0.0) || total > 1e30) return std::nullopt;
  double widest = 0.0;
  for (double s : sums) widest = std::max(widest, 2.0 * s);
  Bound b;
  b.step = widest / 255.0;
  for (std::size_t j = 0; j < 2 * CODE_BYTES; ++j) {
    auto& table = j % 2 == 0 ? b.low[j / 2] : b.high[j / 2];
    for (unsigned v = 0; v < 16; ++v) {
      double value = 0.0;
      for (std::size_t t = 0; t < 4; ++t) {
        const std::size_t d = 4 * j + t;
        if (d < dims) value += ((v >> t) & 1U) != 0 ? query[d] : -static_cast<double>(query[d]);
      }
      const double q = std::round((value + sums[j]) / b.step);
      table[v] = table[v + 16] = static_cast<std::uint8_t>(std::clamp(q, 0.0, 255.0));
    }
    b.base -= sums[j];
  }
  // Half a step per table for the byte rounding; the float sum of 48 tables
  // of 8 values each is within 56 roundings of its true value (1e-5 is
  // about three times that), plus room for values near the smallest floats.
  b.margin = 48.0 * b.step * (1.0 + 1e-9) + 1e-5 * total + 1e-30;
  return b;
}

// What every scan thread of one search reads, and the one value they share:
// the highest of their lists' lowest kept values once a list is full. Any
// entry at or below it has `keep` better entries in that list, so no thread
// needs to keep it.
struct ScanShared {
  const QuantIndex& ix;
  const float* tables;
  std::size_t table_count;
  const Bound* bound;  // none: every entry is scored exactly
  int floor = 0;       // the byte sum below which no entry is scored
  const std::vector<SlotPin>& slot_pins;
  std::size_t keep;
  const DenseAway* away = nullptr;  // none: nothing is away
  std::atomic<std::size_t> next_block{0};
  std::size_t blocks = 0;
  alignas(64) std::atomic<Ranked> bar{0};
};

// Eight entries of a group, from lane on, scored side by side: each score
// still adds its tables in order from table 0, but the eight chains of
// additions overlap in the processor, and byte k of the eight is one load.
inline void score_eight_full(const std::uint8_t* group, std::size_t lane, const float* t, float* scores) {
  float s0 = -0.0F, s1 = -0.0F, s2 = -0.0F, s3 = -0.0F, s4 = -0.0F, s5 = -0.0F, s6 = -0.0F, s7 = -0.0F;
  for (std::size_t k = 0; k < CODE_BYTES; ++k) {
    std::uint64_t c;
    std::memcpy(&c, group + k * GROUP + lane, 8);
    const float* row = t + k * 256;
    s0 += row[c & 0xFF];
    s1 += row[(c >> 8) & 0xFF];
    s2 += row[(c >> 16) & 0xFF];
    s3 += row[(c >> 24) & 0xFF];
    s4 += row[(c >> 32) & 0xFF];
    s5 += row[(c >> 40) & 0xFF];
    s6 += row[(c >> 48) & 0xFF];
    s7 += row[c >> 56];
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

// The same for up to eight lanes of a group in any order (lanes past count
// repeat lane 0 and are not returned).
inline void score_lanes(const std::uint8_t* group, const std::uint8_t* lanes, std::size_t count, const float* t,
                        float* scores) {
  std::size_t at[8] = {};
  for (std::size_t j = 0; j < count; ++j) at[j] = lanes[j];
  const std::size_t l0 = at[0], l1 = at[1], l2 = at[2], l3 = at[3], l4 = at[4], l5 = at[5], l6 = at[6], l7 = at[7];
  float s0 = -0.0F, s1 = -0.0F, s2 = -0.0F, s3 = -0.0F, s4 = -0.0F, s5 = -0.0F, s6 = -0.0F, s7 = -0.0F;
  for (std::size_t k = 0; k < CODE_BYTES; ++k) {
    const std::uint8_t* bytes = group + k * GROUP;
    const float* row = t + k * 256;
    s0 += row[bytes[l0]];
    s1 += row[bytes[l1]];
    s2 += row[bytes[l2]];
    s3 += row[bytes[l3]];
    s4 += row[bytes[l4]];
    s5 += row[bytes[l5]];
    s6 += row[bytes[l6]];
    s7 += row[bytes[l7]];
  }
  const float all[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (std::size_t j = 0; j < count; ++j) scores[j] = all[j];
}

inline float score_one(const std::uint8_t* group, std::size_t lane, const float* t, std::size_t table_count) {
  float score = -0.0F;
  for (std::size_t k = 0; k < table_count; ++k) score += t[k * 256 + group[k * GROUP + lane]];
  return score;
}

// The byte sums of a group's lanes: those of the even lanes and of the odd
// ones, each in the 16 16-bit fields of a register.
struct GroupSums {
  __m256i even;
  __m256i odd;
};

// ahead is a group a few further on, fetched into the cache meanwhile.
__attribute__((target("avx2"), always_inline)) inline GroupSums group_sums(const std::uint8_t* group,
                                                                          const std::uint8_t* ahead,
                                                                          const Bound& b) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // Sums of the even lanes' bytes plus 256 times the odd lanes' (modulo
  // 2^16), and of the odd lanes' alone: no sum exceeds 96 * 255.
  __m256i mixed = _mm256_setzero_si256();
  __m256i odd = _mm256_setzero_si256();
  for (std::size_t k = 0; k < CODE_BYTES; ++k) {
    if (k % 2 == 0) _mm_prefetch(reinterpret_cast<const char*>(ahead + k * GROUP), _MM_HINT_T0);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + k * GROUP));
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i a = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(b.low[k])), lo);
    const __m256i c = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(b.high[k])), hi);
    mixed = _mm256_add_epi16(mixed, _mm256_add_epi16(a, c));
    odd = _mm256_add_epi16(odd, _mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(c, 8)));
  }
  return GroupSums{_mm256_sub_epi16(mixed, _mm256_slli_epi16(odd, 8)), odd};
}

// The lanes of a group whose byte sum reaches least, as bits.
__attribute__((target("avx2"))) std::uint32_t lanes_reaching(const std::uint8_t* group, const std::uint8_t* ahead,
                                                             const Bound& b, int least) {
  const GroupSums sums = group_sums(group, ahead, b);
  const __m256i below = _mm256_set1_epi16(static_cast<short>(least - 1));
  const auto e = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(sums.even, below)));
  const auto o = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(sums.odd, below)));
  return (e & 0x55555555U) | ((o & 0x55555555U) << 1);
}

// The byte sums of a group's lanes, in lane order.
__attribute__((target("avx2"))) void lane_sums(const std::uint8_t* group, const Bound& b, std::uint16_t* out) {
  const GroupSums sums = group_sums(group, group, b);
  // Lanes 0-7 and 16-23, then 8-15 and 24-31.
  const __m256i low = _mm256_unpacklo_epi16(sums.even, sums.odd);
  const __m256i high = _mm256_unpackhi_epi16(sums.even, sums.odd);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(low, high, 0x31));
}

// A byte sum a little below that of the shortlist's last entry, from the
// sums of every SAMPLE_EVERY-th group: the scan scores no entry below it
// exactly, and checks at the end that nothing it skipped could have been
// kept. 0 when the index is too small to sample.
constexpr std::size_t SAMPLE_EVERY = 16;
int sampled_floor(const QuantIndex& ix, const Bound& b, std::size_t keep) {
  const std::size_t n = ix.size();
  const std::size_t groups = (n + GROUP - 1) / GROUP;
  if (groups < 64 * SAMPLE_EVERY) return 0;
  std::vector<std::uint16_t> sample;
  sample.reserve((groups / SAMPLE_EVERY + 1) * GROUP);
  std::uint16_t sums[GROUP];
  for (std::size_t g = 0; g < groups; g += SAMPLE_EVERY) {
    lane_sums(ix.codes.group(g), b, sums);
    const std::size_t lanes = std::min(GROUP, n - g * GROUP);
    sample.insert(sample.end(), sums, sums + lanes);
  }
  // Twice the shortlist's share of the sample, so that skipping below the
  // floor rarely has to be undone.
  const std::size_t want = std::min(sample.size(), 2 * keep * sample.size() / n + 16);
  const auto nth = sample.begin() + static_cast<std::ptrdiff_t>(want - 1);
  std::nth_element(sample.begin(), nth, sample.end(), std::greater<>());
  // An entry's true sum lies within one margin of its byte sum times the
  // step, so the last kept entry's byte sum may lie up to two margins below
  // the sums around it.
  const auto band = static_cast<int>(std::ceil(2.0 * b.margin / b.step)) + 2;
  return std::max(0, static_cast<int>(*nth) - band);
}

// Cores no runnable thread of the machine is waiting for, from the kernel's
// count of runnable threads (this one among them); every core when the
// count cannot be read.
unsigned idle_cores() {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return cores;
  unsigned runnable = 0;
  const int read = std::fscanf(f, "%*f %*f %*f %u/", &runnable);
  std::fclose(f);
  if (read != 1 || runnable == 0) return cores;
  return runnable - 1 < cores ? cores - (runnable - 1) : 0;
}

bool vector_lookups_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// One thread's part: blocks taken in turn from the shared counter, the
// entries above the part's bar gathered in a list of its own; when the list
// first holds `keep` its lowest is the part's bar, and each time it holds
// twice that it is cut to the best `keep`, whose lowest is the new bar.
class ScanPart {
 public:
  explicit ScanPart(ScanShared& sh)
      : sh_(sh),
        ix_(sh.ix),
        groups_((ix_.size() + GROUP - 1) / GROUP),
        cut_at_(std::max<std::size_t>(2 * sh.keep, 1024)),
        least_(sh.floor) {
    kept_.reserve(std::min(cut_at_, ix_.size()));
  }

  // Scans blocks until none is left.
  void run() {
    const std::size_t n = ix_.size();
    for (;;) {
      const std::size_t b = sh_.next_block.fetch_add(1, std::memory_order_relaxed);
      if (b >= sh_.blocks) return;
      scan_block(b * SCAN_BLOCK, std::min(n, (b + 1) * SCAN_BLOCK));
      share_bar();
    }
  }

  std::vector<Ranked> take() { return std::move(kept_); }

 private:
  void raise_bar(Ranked to) {
    if (to <= bar_) return;
    bar_ = to;
    if (sh_.bound != nullptr) {
      least_ = std::max(sh_.floor, sh_.bound->least_for(score_of_key(static_cast<std::uint32_t>(bar_ >> 32))));
    }
  }

  void share_bar() {
    Ranked seen = sh_.bar.load(std::memory_order_relaxed);
    while (own_bar_ > seen && !sh_.bar.compare_exchange_weak(seen, own_bar_, std::memory_order_relaxed)) {
    }
    raise_bar(std::max(own_bar_, seen));
  }

  void cut() {
    const auto nth = kept_.begin() + static_cast<std::ptrdiff_t>(sh_.keep - 1);
    std::nth_element(kept_.begin(), nth, kept_.end(), std::greater<>());
    own_bar_ = *nth;
    kept_.resize(sh_.keep);
    raise_bar(own_bar_);
  }

  void offer(std::size_t i, float score) {
    const Ranked r = rank_of(dense_order_key(score), i);
    if (r <= bar_) return;
    const SlotPin& pin = sh_.slot_pins[ix_.slots[i]];
    const std::int64_t removed = ix_.version_removed[i];
    const bool visible = pin.pinned ? ix_.version_added[i] <= pin.version && pin.version < removed
                                    : removed == REMOVED_NEVER;
    if (!visible) return;
    if (sh_.away != nullptr && sh_.away->hides(ix_.slots[i], ix_.qids[i])) return;
    kept_.push_back(r);
    if (kept_.size() >= cut_at_ || (own_bar_ == 0 && kept_.size() == sh_.keep)) cut();
  }

  void scan_block(std::size_t begin, std::size_t end) {
    const bool full_tables = sh_.table_count == CODE_BYTES;
    float scores[8];
    std::uint8_t lanes_of[GROUP];
    for (std::size_t first = begin; first < end; first += GROUP) {
      const std::uint8_t* group = ix_.codes.group(first / GROUP);
      const std::size_t lanes = std::min(GROUP, end - first);
      if (sh_.bound != nullptr) {
        const std::size_t g = first / GROUP;
        const std::uint8_t* ahead = ix_.codes.group(std::min(g + PREFETCH_GROUPS, groups_ - 1));
        std::uint32_t reach = lanes_reaching(group, ahead, *sh_.bound, least_);
        if (lanes < GROUP) reach &= (1U << lanes) - 1;
        std::size_t count = 0;
        for (; reach != 0; reach &= reach - 1) lanes_of[count++] = static_cast<std::uint8_t>(std::countr_zero(reach));
        for (std::size_t j = 0; j < count; j += 8) {
          const std::size_t some = std::min<std::size_t>(8, count - j);
          if (full_tables) {
            score_lanes(group, lanes_of + j, some, sh_.tables, scores);
          } else {
            for (std::size_t x = 0; x < some; ++x) scores[x] = score_one(group, lanes_of[j + x], sh_.tables, sh_.table_count);
          }
          for (std::size_t x = 0; x < some; ++x) offer(first + lanes_of[j + x], scores[x]);
        }
      } else {
        for (std::size_t lane = 0; lane < lanes; lane += 8) {
          if (full_tables && lane + 8 <= lanes) {
            score_eight_full(group, lane, sh_.tables, scores);
          } else {
            for (std::size_t j = 0; j < 8 && lane + j < lanes; ++j) {
              scores[j] = score_one(group, lane + j, sh_.tables, sh_.table_count);
            }
          }
          for (std::size_t j = 0; j < 8 && lane + j < lanes; ++j) offer(first + lane + j, scores[j]);
        }
      }
      if ((since_look_ += lanes) >= BAR_LOOK_EVERY) {
        since_look_ = 0;
        share_bar();
      }
    }
  }

  ScanShared& sh_;
  const QuantIndex& ix_;
  const std::size_t groups_;
  const std::size_t cut_at_;
  std::vector<Ranked> kept_;
  // Entries at or below bar_ are not kept; 0 ranks below every entry.
  Ranked bar_ = 0;
  // The lowest of this part's best `keep` once it has that many; 0 until then.
  Ranked own_bar_ = 0;
  std::size_t since_look_ = 0;
  // The byte sum an entry needs for its exact score to be worth computing.
  int least_;
};

std::mutex start_mutex;
scan_threads::Start& start_slot() {
  static auto* start = new scan_threads::Start();
  return *start;
}

scan_threads::Start helper_start() {
  std::lock_guard lock(start_mutex);
  if (start_slot()) return start_slot();
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

// The scan split over parts threads, the caller's among them; the best
// `keep` entries, best first.
std::vector<Ranked> scan_parts(ScanShared& shared, unsigned parts) {
  std::vector<std::vector<Ranked>> found(parts);
  if (parts == 1) {
    ScanPart mine(shared);
    mine.run();
    found[0] = mine.take();
  } else {
    std::vector<std::exception_ptr> failures(parts);
    auto run_part = [&](unsigned p) {
      if (p > 0) set_current_thread_name("dense-scan");
      try {
        ScanPart part(shared);
        part.run();
        found[p] = part.take();
      } catch (...) {
        failures[p] = std::current_exception();
      }
    };
    scan_threads::run_parts(parts, run_part, helper_start());
    for (auto& f : failures) {
      if (f) std::rethrow_exception(f);
    }
  }
  std::vector<Ranked> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  // Each part kept its own best; the best of their union is the one-thread
  // result.
  const std::size_t keep = std::min(shared.keep, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), std::greater<>());
  all.resize(keep);
  return all;
}

}  // namespace

namespace scan_threads {

unsigned run_parts(unsigned parts, const std::function<void(unsigned)>& part, const Start& start) {
  std::vector<std::thread> helpers;
  unsigned ran = 1;
  try {
    helpers.reserve(parts > 0 ? parts - 1 : 0);
    for (unsigned p = 1; p < parts; ++p) {
      helpers.push_back(start([&part, p] { part(p); }));
      ++ran;
    }
  } catch (...) {
    // Out of threads or memory: the helpers that started share the work.
  }
  part(0);
  for (auto& h : helpers) h.join();
  return ran;
}

void set_start(Start start) {
  std::lock_guard lock(start_mutex);
  start_slot() = std::move(start);
}

}  // namespace scan_threads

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

std::vector<std::uint64_t> dense_scan(const QuantIndex& index, std::span<const float> query, const Pins& pins,
                                      std::size_t shortlist, unsigned threads, DenseScanWay way,
                                      const DenseAway* away) {
  const std::size_t n = index.size();
  if (query.empty() || n == 0 || shortlist == 0) return {};
  // Positions share a 64-bit word with the key.
  if (n > 0xFFFFFFFFULL) panic("dense index larger than 2^32 entries");
  const auto tables = dense_sign_tables(query);
  const std::size_t table_count = std::min(tables.size() / 256, CODE_BYTES);
  const auto slot_pins = pins_per_slot(index, pins);
  std::optional<Bound> bound;
  if (way == DenseScanWay::Fastest && vector_lookups_available()) bound = make_bound(query);

  // The caller scans too and takes blocks as fast as it can, so a helper
  // thread that starts late only leaves more blocks to the others; but one
  // that loses its core halfway through a block keeps the caller waiting
  // for it, so helpers run only on cores that are idle.
  unsigned parts = std::clamp(threads, 1U, MAX_SCAN_THREADS);
  parts = static_cast<unsigned>(
      std::min<std::size_t>(parts, std::max<std::size_t>(1, n / SPLIT_MIN_ENTRIES_PER_THREAD)));
  if (parts > 1) parts = std::min(parts, 1 + idle_cores());
  auto scan = [&](int floor) {
    ScanShared shared{index, tables.data(), table_count, bound ? &*bound : nullptr, floor, slot_pins, shortlist,
                      away != nullptr && !away->slots.empty() ? away : nullptr};
    shared.blocks = (n + SCAN_BLOCK - 1) / SCAN_BLOCK;
    return scan_parts(shared, parts);
  };
  const int floor = bound ? sampled_floor(index, *bound, shortlist) : 0;
  auto best = scan(floor);
  // Every entry skipped below the floor lies under the shortlist's last
  // score, or the scan runs again without it.
  if (floor > 0 && !(best.size() == shortlist &&
                     bound->upper(floor - 1) < score_of_key(static_cast<std::uint32_t>(best.back() >> 32)))) {
    best = scan(0);
  }
  const std::size_t keep = best.size();
  std::vector<std::uint64_t> positions;
  positions.reserve(keep);
  for (Ranked r : best) positions.push_back(position_of(r));
  return positions;
}

}  // namespace bv::local_retrieval
