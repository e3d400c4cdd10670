#pragma once
// The byte layouts of the keyword postings: blocks of (row id, count) pairs
// and pages of row sizes.
//
// A block holds a term's rows in rising row-id order. Its head says how many
// rows it holds, its last row id, the span back to its first and its largest
// count; then the gaps between row ids and the counts follow as bit fields,
// each run coded as fits it best: fixed-width fields as narrow as the run's
// widest value, or Rice codes (a unary quotient and k low bits, the whole
// value after an escape), so an everyday word (gaps of one, counts of a few)
// takes under a byte a row and a rare one about what its gaps need. A walk
// reads the head alone to know whether a block can matter before it unpacks
// it.
//
// A size page holds the token counts FTS5 keeps for SIZE_PAGE_ROWS
// consecutive row ids (count + 1, 0 where no row is), one, two or four bytes
// each, so the sizes of every row come in with a few hundred reads.
//
// Blocks and pages are stored sealed: their bytes, then the CRC-32C of those
// bytes. A flipped bit can still decode to a plausible block (a size of 43
// where 11 was written); the checksum is what tells it from the real one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bv::local_retrieval::keyword_postings {

// Rows per block of a term's postings; a block in the middle of a term may
// hold up to twice as many before it is split.
inline constexpr std::size_t BLOCK_ROWS = 128;
inline constexpr std::size_t MAX_BLOCK_ROWS = 2 * BLOCK_ROWS;

struct Posting {
  std::int64_t rowid;
  std::uint32_t count;
  bool operator==(const Posting&) const = default;
};

// How one run of values (gaps less one, or counts less one) is coded.
struct RunCoding {
  bool rice = false;
  unsigned k = 0;      // low bits of a Rice code
  unsigned width = 0;  // bits of a fixed-width field, or of an escaped Rice value
};

// What a block's head says.
struct BlockHead {
  std::size_t entries = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::uint32_t max_count = 0;
  std::size_t bits_at = 0;  // where the bit fields start
  RunCoding gaps;
  RunCoding counts;
};

// entries must be non-empty, in rising row-id order, counts at least 1, at
// most MAX_BLOCK_ROWS of them.
std::vector<std::uint8_t> encode_block(std::span<const Posting> entries);

// The head of a block; none when the bytes cannot be a block.
std::optional<BlockHead> read_block_head(std::span<const std::uint8_t> bytes);

// The block's rows into rowids and counts (each room for head.entries);
// false when the fields disagree with the head (a damaged block). readable
// says how many bytes from the block's start may be read (past its end the
// bytes are ignored), so fields are read a word at a time.
bool decode_block(std::span<const std::uint8_t> bytes, const BlockHead& head, std::int64_t* rowids,
                  std::uint32_t* counts, std::size_t readable = 0);

// Both steps, appended to out; false when damaged.
bool decode_block(std::span<const std::uint8_t> bytes, std::vector<Posting>& out);

inline constexpr std::size_t SIZE_PAGE_ROWS = 1024;

inline std::int64_t size_page_of(std::int64_t rowid) { return rowid >> 10; }
inline std::size_t size_slot_of(std::int64_t rowid) { return static_cast<std::size_t>(rowid & 1023); }

// One page's entries (size + 1, or 0 for no row), SIZE_PAGE_ROWS of them;
// trailing empty entries are not stored.
std::vector<std::uint8_t> encode_size_page(std::span<const std::uint32_t> entries);
// Fills entries (SIZE_PAGE_ROWS) from a page; false when damaged.
bool decode_size_page(std::span<const std::uint8_t> bytes, std::span<std::uint32_t> entries);

// CRC-32C (Castagnoli) of bytes.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t SEAL_BYTES = 4;

// bytes with their checksum after them, as stored.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> bytes);
// The bytes of a stored block or page; none when its checksum does not match.
std::optional<std::span<const std::uint8_t>> unsealed(std::span<const std::uint8_t> stored);

}  // namespace bv::local_retrieval::keyword_postings
