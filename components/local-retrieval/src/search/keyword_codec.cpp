/*
 * Turns postings and row sizes into compact bytes and back, and ties stored bytes to their key
 * with a checksum. Writing a block reduces rows to two runs of small numbers, picks the cheaper
 * coding for each, puts the head down in whole bytes and the runs after it as bit fields. Reading
 * goes the other way in a fixed order: check the seal, parse the head, then unpack the fields
 * within the limits the head set. Damaged input comes back as false or an empty optional. Writer
 * and reader must agree on field order and bit order, so a change to one side needs the same
 * change on the other.
 */
#include "search/keyword_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace bv::local_retrieval::keyword_postings {
namespace {

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes AC 02.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

bool get_varint(std::span<const std::uint8_t> bytes, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (at >= bytes.size()) return false;
    const std::uint8_t b = bytes[at++];
    v |= std::uint64_t{b & 0x7FU} << shift;
    // The tenth byte starts at bit 63, so only its lowest bit fits; a larger value there would be
    // cut off silently and is refused instead.
    if ((b & 0x80U) == 0) return shift < 63 || b <= 1;
  }
  // Ten bytes that all ask for another one: no 64-bit value is that long.
  return false;
}

// Folds the sign into the lowest bit so that row ids near zero stay short as varints: 0, -1, 1, -2
// become 0, 1, 2, 3. The signed shift gives all ones for a negative v, which flips the other bits.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// The case for 64 is needed because shifting a 64-bit value by its full width is undefined.
std::uint64_t low_bits(unsigned width) { return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1; }

// Appends bit fields to out, lowest bit first. The last partial byte goes out only in the
// destructor, so the writer must be gone before out is read or returned; encode_block gives it a
// scope of its own for that.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  ~BitWriter() {
    for (; used_ > 0; used_ = used_ > 8 ? used_ - 8 : 0, pending_ >>= 8) out_.push_back(static_cast<std::uint8_t>(pending_));
  }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;
  void put(std::uint64_t v, unsigned width) {
    // Fewer than 8 bits wait in pending_ between calls, so a field of up to 32 always fits beside
    // them; wider ones go in as two, low half first.
    if (width > 32) {
      put(v & low_bits(32), 32);
      put(v >> 32, width - 32);
      return;
    }
    pending_ |= (v & low_bits(width)) << used_;
    used_ += width;
    for (; used_ >= 8; used_ -= 8, pending_ >>= 8) out_.push_back(static_cast<std::uint8_t>(pending_));
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t pending_ = 0;  // bits not yet in out_, the first lowest
  unsigned used_ = 0;          // how many
};

// Bit fields read from a window of the bytes at the read position; bytes
// past readable read as zero.
class BitReader {
 public:
  BitReader(const std::uint8_t* p, std::size_t readable, std::size_t at) : p_(p), readable_(readable), at_(at) {}
  std::size_t at() const { return at_; }
  // The next 57 bits or more (the low ones first).
  std::uint64_t window() const {
    const std::size_t byte = at_ >> 3;
    std::uint64_t v = 0;
    if (byte + 8 <= readable_) {
      std::memcpy(&v, p_ + byte, 8);
    } else if (byte < readable_) {
      std::memcpy(&v, p_ + byte, readable_ - byte);
    }
    // Dropping up to 7 bits already read from the 64 loaded leaves the 57 promised. The plain load
    // matches BitWriter's order on a little-endian machine.
    return v >> (at_ & 7);
  }
  std::uint64_t take(unsigned width) {
    if (width == 0) return 0;
    if (width <= 57) {
      const std::uint64_t v = window() & low_bits(width);
      at_ += width;
      return v;
    }
    // A field wider than a window is read in two parts, low 32 bits first.
    const std::uint64_t low = take(32);
    return low | (take(width - 32) << 32);
  }
  void skip(unsigned bits) { at_ += bits; }

 private:
  const std::uint8_t* p_;
  std::size_t readable_;
  std::size_t at_;
};

// A Rice quotient of this many or more is written as this many one bits
// and the whole value, so an outlier costs a field rather than a long run.
constexpr unsigned RICE_ESCAPE = 16;

struct RunChoice {
  RunCoding coding;
  std::uint64_t bits = 0;
};

// The cheapest coding of a run: fixed width, or Rice with the best k (its
// extra head byte counted).
RunChoice choose(std::span<const std::uint64_t> values) {
  std::uint64_t widest = 0;
  for (auto v : values) widest = std::max(widest, v);
  const auto width = static_cast<unsigned>(std::bit_width(widest));
  // A run of zeros has width 0 and costs no bits at all, as with the gaps of a word found in
  // consecutive rows. Rice is then not tried, since k must stay below width.
  RunChoice best{RunCoding{false, 0, width}, values.size() * width};
  for (unsigned k = 0; k < width; ++k) {
    std::uint64_t bits = 8;
    for (auto v : values) {
      const std::uint64_t q = v >> k;
      // Nineteen zeros and one 100 need 7 bits each at fixed width, 140 in all. With k = 0 the
      // zeros take 1 bit each and the 100 escapes for 16 + 7, which with the head byte makes 8 +
      // 19 + 23 = 50.
      bits += q < RICE_ESCAPE ? q + 1 + k : RICE_ESCAPE + width;
    }
    if (bits < best.bits) best = RunChoice{RunCoding{true, k, width}, bits};
  }
  return best;
}

// One byte tells both kinds apart: 0 to 64 is a fixed width, 65 and up is Rice with k added,
// followed by the width of escaped values.
void put_coding(std::vector<std::uint8_t>& out, const RunCoding& c) {
  if (!c.rice) {
    out.push_back(static_cast<std::uint8_t>(c.width));
  } else {
    out.push_back(static_cast<std::uint8_t>(65 + c.k));
    out.push_back(static_cast<std::uint8_t>(c.width));
  }
}

bool get_coding(std::span<const std::uint8_t> bytes, std::size_t& at, unsigned most, RunCoding& c) {
  if (at >= bytes.size()) return false;
  const unsigned code = bytes[at++];
  if (code <= 64) {
    c = RunCoding{false, 0, code};
    return code <= most;
  }
  if (at >= bytes.size()) return false;
  c = RunCoding{true, code - 65, bytes[at++]};
  // Holds k and width to what choose can produce, and so keeps every later shift by k below 64
  // bits.
  return c.k < c.width && c.width <= most;
}

void put_run(BitWriter& bits, std::span<const std::uint64_t> values, const RunCoding& c) {
  for (auto v : values) {
    if (!c.rice) {
      bits.put(v, c.width);
      continue;
    }
    const std::uint64_t q = v >> c.k;
    if (q < RICE_ESCAPE) {
      // q one bits, then the zero that ends them. With k = 2, 13 has q = 3 and is written as 1, 1,
      // 1, 0 and then its low two bits, 01.
      bits.put(low_bits(static_cast<unsigned>(q)), static_cast<unsigned>(q) + 1);
      bits.put(v, c.k);
    } else {
      // No closing zero here: the reader stops counting at RICE_ESCAPE ones.
      bits.put(low_bits(RICE_ESCAPE), RICE_ESCAPE);
      bits.put(v, c.width);
    }
  }
}

// The next value of a run; false when the bits cannot be one.
inline bool get_value(BitReader& bits, const RunCoding& c, std::uint64_t& v) {
  if (!c.rice) {
    v = bits.take(c.width);
    return true;
  }
  const std::uint64_t w = bits.window();
  const auto q = static_cast<unsigned>(std::countr_one(w & low_bits(RICE_ESCAPE)));
  if (q >= RICE_ESCAPE) {
    bits.skip(RICE_ESCAPE);
    v = bits.take(c.width);
    return true;
  }
  // Shifting q up by k must not push bits out of the 64: with k = 62 a quotient above 3 cannot be
  // real.
  if (c.k > 0 && q > (~std::uint64_t{0} >> c.k)) return false;
  // Quotient, stop bit and low bits usually fit one window and need a single load; a large k takes
  // a second read below.
  if (q + 1 + c.k <= 57) {
    v = (std::uint64_t{q} << c.k) | ((w >> (q + 1)) & low_bits(c.k));
    bits.skip(q + 1 + c.k);
    return true;
  }
  bits.skip(q + 1);
  v = (std::uint64_t{q} << c.k) | bits.take(c.k);
  return true;
}

// CRC-32C a byte at a time, reflected polynomial 0x82F63B78.
constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? (c >> 1) ^ 0x82F63B78U : c >> 1;
    t[i] = c;
  }
  return t;
}();

std::uint32_t crc32c_table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = CRC_TABLE[(crc ^ p[i]) & 0xFFU] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The processor's own instruction, eight bytes at a time: a term's blocks
// are checked each time they are read into the cache.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
#endif

// The running CRC over more bytes (before its final inversion).
std::uint32_t crc32c_more(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return crc32c_sse(crc, bytes.data(), bytes.size());
#endif
  return crc32c_table(crc, bytes.data(), bytes.size());
}

// Running on from key into bytes equals one CRC over both joined, without copying them together.
std::uint32_t seal_of(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes) {
  return ~crc32c_more(crc32c_more(0xFFFFFFFFU, key), bytes);
}

void put_fixed64(std::vector<std::uint8_t>& out, std::int64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b)));
}

// A tag for the table, the text's length and bytes, then the number.
std::vector<std::uint8_t> key_of(char table, std::string_view text, std::int64_t number) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 10 + text.size() + 8);
  out.push_back(static_cast<std::uint8_t>(table));
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
  put_fixed64(out, number);
  return out;
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) { return ~crc32c_more(0xFFFFFFFFU, bytes); }

// The row count is part of the key, so a term's row has to be sealed again whenever its count
// changes, even if its rows are in blocks and the data is empty.
std::vector<std::uint8_t> term_row_key(std::string_view term, std::int64_t rows) { return key_of('t', term, rows); }
std::vector<std::uint8_t> block_key(std::string_view term, std::int64_t last_rowid) {
  return key_of('b', term, last_rowid);
}
std::vector<std::uint8_t> size_page_key(std::int64_t page) { return key_of('s', {}, page); }

std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> bytes, std::span<const std::uint8_t> key) {
  const std::uint32_t crc = seal_of(key, bytes);
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * b)));
  return bytes;
}

// The result points into stored, which must outlive it. Exactly SEAL_BYTES bytes with a matching
// checksum give an empty span, not none; apply_term takes that to mean the rows are in blocks.
std::optional<std::span<const std::uint8_t>> unsealed(std::span<const std::uint8_t> stored,
                                                      std::span<const std::uint8_t> key) {
  if (stored.size() < SEAL_BYTES) return std::nullopt;
  const auto bytes = stored.first(stored.size() - SEAL_BYTES);
  std::uint32_t written = 0;
  for (std::size_t b = 0; b < 4; ++b) written |= std::uint32_t{stored[bytes.size() + b]} << (8 * b);
  if (written != seal_of(key, bytes)) return std::nullopt;
  return bytes;
}

// Rows (5, 1), (6, 1), (9, 3) give gaps less one of 0, 2 and counts less one of 0, 0, 2. The head
// is 3 entries, last 9 as zigzag 18, span 4, largest count 3, and width 2 for both runs; the ten
// bits fill two more bytes, so the block is 03 12 04 03 02 02 08 02.
std::vector<std::uint8_t> encode_block(std::span<const Posting> entries) {
  std::vector<std::uint64_t> gaps, counts;
  gaps.reserve(entries.size());
  counts.reserve(entries.size());
  std::uint32_t max_count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      // Subtracted unsigned, since the distance between two row ids may exceed a signed 64-bit
      // value. A repeated or falling row id would wrap to a huge gap, hence the required order.
      gaps.push_back(static_cast<std::uint64_t>(entries[i].rowid) - static_cast<std::uint64_t>(entries[i - 1].rowid) - 1);
    }
    counts.push_back(entries[i].count - 1);
    max_count = std::max(max_count, entries[i].count);
  }
  const RunChoice gap_run = choose(gaps), count_run = choose(counts);
  std::vector<std::uint8_t> out;
  out.reserve(16 + (gap_run.bits + count_run.bits) / 8);
  put_varint(out, entries.size());
  put_varint(out, zigzag(entries.back().rowid));
  if (entries.size() > 1) {
    put_varint(out, static_cast<std::uint64_t>(entries.back().rowid) - static_cast<std::uint64_t>(entries.front().rowid));
  }
  put_varint(out, max_count);
  if (entries.size() > 1) put_coding(out, gap_run.coding);
  put_coding(out, count_run.coding);
  {
    BitWriter bits(out);
    put_run(bits, gaps, gap_run.coding);
    put_run(bits, counts, count_run.coding);
  }
  return out;
}

std::optional<BlockHead> read_block_head(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  std::uint64_t entries = 0, last = 0, span = 0, max_count = 0;
  // The bound on entries is what lets callers decode into arrays of MAX_BLOCK_ROWS. A single row
  // has neither a span nor a gap coding, just as encode_block leaves them out.
  if (!get_varint(bytes, at, entries) || entries == 0 || entries > MAX_BLOCK_ROWS || !get_varint(bytes, at, last) ||
      (entries > 1 && !get_varint(bytes, at, span)) || !get_varint(bytes, at, max_count)) {
    return std::nullopt;
  }
  BlockHead h;
  if ((entries > 1 && !get_coding(bytes, at, 64, h.gaps)) || !get_coding(bytes, at, 32, h.counts)) return std::nullopt;
  h.bits_at = at;
  // Row ids rise by at least one, so n rows span at least n - 1.
  if (max_count == 0 || max_count > std::numeric_limits<std::uint32_t>::max() || span < entries - 1) {
    return std::nullopt;
  }
  h.entries = static_cast<std::size_t>(entries);
  h.last = unzigzag(last);
  // The first row id must not lie below the smallest one.
  if (span > static_cast<std::uint64_t>(h.last) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())) {
    return std::nullopt;
  }
  h.first = static_cast<std::int64_t>(static_cast<std::uint64_t>(h.last) - span);
  h.max_count = static_cast<std::uint32_t>(max_count);
  // Fixed widths give the exact length up front. The length of a Rice run is known only once it is
  // unpacked, so here it needs just one byte to be there and decode_block checks the rest.
  if (!h.gaps.rice && !h.counts.rice) {
    const std::uint64_t bits = (entries - 1) * h.gaps.width + entries * h.counts.width;
    if (bytes.size() != h.bits_at + (bits + 7) / 8) return std::nullopt;
  } else if (bytes.size() <= h.bits_at) {
    return std::nullopt;
  }
  return h;
}

// head must come from read_block_head on these same bytes. On false, rowids and counts may be
// partly filled.
bool decode_block(std::span<const std::uint8_t> bytes, const BlockHead& head, std::int64_t* rowids,
                  std::uint32_t* counts, std::size_t readable) {
  BitReader bits(bytes.data(), std::max(readable, bytes.size()), head.bits_at * 8);
  std::uint64_t row = static_cast<std::uint64_t>(head.first);
  const std::uint64_t last = static_cast<std::uint64_t>(head.last);
  rowids[0] = head.first;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < head.entries; ++i) {
    // Gaps are at least one; the row ids must rise to exactly the last.
    if (!get_value(bits, head.gaps, v) || v >= last - row) return false;
    row += v + 1;
    rowids[i] = static_cast<std::int64_t>(row);
  }
  // Stopping short of the last row id is damage too; going past it was refused in the loop.
  if (row != last) return false;
  std::uint32_t most = 0;
  for (std::size_t i = 0; i < head.entries; ++i) {
    // The count is v + 1 and has to fit 32 bits.
    if (!get_value(bits, head.counts, v) || v >= std::numeric_limits<std::uint32_t>::max()) return false;
    counts[i] = static_cast<std::uint32_t>(v + 1);
    most = std::max(most, counts[i]);
  }
  // The head's largest count must be the true one, as a walk may skip a block on its word. The
  // position check refuses both fields that ran past the end and bytes left over.
  return most == head.max_count && (bits.at() + 7) / 8 == bytes.size();
}

bool decode_block(std::span<const std::uint8_t> bytes, std::vector<Posting>& out) {
  const auto head = read_block_head(bytes);
  if (!head) return false;
  std::int64_t rowids[MAX_BLOCK_ROWS];
  std::uint32_t counts[MAX_BLOCK_ROWS];
  if (!decode_block(bytes, *head, rowids, counts)) return false;
  // Appended only once everything has decoded, so out is untouched on false, and several blocks of
  // a term can be gathered in one vector.
  for (std::size_t i = 0; i < head->entries; ++i) out.push_back(Posting{rowids[i], counts[i]});
  return true;
}

std::vector<std::uint8_t> encode_size_page(std::span<const std::uint32_t> entries) {
  std::size_t used = entries.size();
  while (used > 0 && entries[used - 1] == 0) --used;
  // A page with no rows has no bytes; apply_sizes deletes its row then. This also keeps the search
  // for the largest entry off an empty range.
  if (used == 0) return {};
  const std::uint32_t most = *std::max_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(used));
  // The largest entry sets the width for the whole page: 3, 0, 300 takes two bytes each and is
  // stored as 02 03 00 00 00 2C 01.
  const std::size_t width = most <= 0xFF ? 1 : most <= 0xFFFF ? 2 : 4;
  std::vector<std::uint8_t> out(1 + used * width);
  out[0] = static_cast<std::uint8_t>(width);
  for (std::size_t i = 0; i < used; ++i) {
    for (std::size_t b = 0; b < width; ++b) out[1 + i * width + b] = static_cast<std::uint8_t>(entries[i] >> (8 * b));
  }
  return out;
}

bool decode_size_page(std::span<const std::uint8_t> bytes, std::span<std::uint32_t> entries) {
  // Cleared first, so slots past the stored ones read as no row.
  std::fill(entries.begin(), entries.end(), 0U);
  if (bytes.empty()) return false;
  const std::size_t width = bytes[0];
  // Testing the width first also keeps a zero out of the remainder.
  if ((width != 1 && width != 2 && width != 4) || (bytes.size() - 1) % width != 0) return false;
  const std::size_t used = (bytes.size() - 1) / width;
  if (used == 0 || used > entries.size()) return false;
  const std::uint8_t* p = bytes.data() + 1;
  if (width == 1) {
    for (std::size_t i = 0; i < used; ++i) entries[i] = p[i];
  } else {
    for (std::size_t i = 0; i < used; ++i) {
      std::uint32_t v = 0;
      for (std::size_t b = 0; b < width; ++b) v |= std::uint32_t{p[i * width + b]} << (8 * b);
      entries[i] = v;
    }
  }
  // The writer leaves out the empty tail.
  return entries[used - 1] != 0;
}

}  // namespace bv::local_retrieval::keyword_postings
