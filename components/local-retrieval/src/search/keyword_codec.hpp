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
// Blocks and pages are stored sealed: their bytes, then the CRC-32C of the
// key they are stored under (which table, the row's key and, for a term's own
// row, its row count) followed by those bytes. A flipped bit can still decode
// to a plausible block (a size of 43 where 11 was written), and a row renamed
// or given another row's bytes is still a valid block; the checksum is what
// tells them from the real one. A term kept in blocks has a row of the seal
// alone, so its name and count are covered too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// The keys blobs are sealed under: a term's own row (with its row count), a
// block of a term's, a page of row sizes.
std::vector<std::uint8_t> term_row_key(std::string_view term, std::int64_t rows);
std::vector<std::uint8_t> block_key(std::string_view term, std::int64_t last_rowid);
std::vector<std::uint8_t> size_page_key(std::int64_t page);

// bytes (possibly none) with their checksum under key after them, as stored.
std::vector<std::uint8_t> sealed(std::vector<std::uint8_t> bytes, std::span<const std::uint8_t> key);
// The bytes of a stored blob; none when its checksum under key does not match.
std::optional<std::span<const std::uint8_t>> unsealed(std::span<const std::uint8_t> stored,
                                                      std::span<const std::uint8_t> key);

}  // namespace bv::local_retrieval::keyword_postings
