#pragma once
// The exact vector arm's resident copy: every row of the exact vector
// statement (its vector, the vector's sum of squares, its source and version
// columns and its chunk id), in the statement's row order, so that a search
// scores the rows from memory with the same 64-bit arithmetic and reads only
// its winners' rows from the store.
//
// The copy is in step while nothing has changed the chunk or vector rows
// since it was read: changes on the store's own connection are counted by
// temporary triggers, those of other connections by the connection's data
// version, a schema change (which may drop the triggers) by the schema
// version.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/search/hits.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

struct VectorCopyKey {
  std::uint64_t connection = 0;  // which attached connection, never reused
  std::uint64_t changes = 0;     // chunk and vector row changes it noted
  std::int64_t data_version = 0;
  std::int64_t schema_version = 0;
  bool operator==(const VectorCopyKey&) const = default;
};

struct VectorCopy {
  // Entries of the common length side by side, BLOCK to a block: value i of
  // the block's entries at block * BLOCK * dimension + i * BLOCK + lane. The
  // last block is filled up with zeros.
  static constexpr std::size_t BLOCK = 16;

  VectorCopyKey key;
  std::size_t dimension = 0;  // the length most stored vectors have
  std::vector<float> blocks;
  std::vector<double> block_squares;  // per block entry, Σ e² in 64-bit
  std::vector<std::uint32_t> block_rows;  // row of each block entry

  // Rows whose vector has another length.
  std::vector<float> odd_values;
  std::vector<std::size_t> odd_starts;  // odd_starts.size() == odd_rows.size() + 1
  std::vector<double> odd_squares;
  std::vector<std::uint32_t> odd_rows;

  // Per row, in the statement's order.
  std::vector<std::uint32_t> slots;  // positions in source_ids
  std::vector<std::string> source_ids;
  std::vector<std::int64_t> version_added;
  std::vector<std::optional<std::int64_t>> version_removed;
  std::string chunk_id_bytes;
  std::vector<std::size_t> chunk_id_ends;

  std::size_t rows() const { return slots.size(); }
  std::string_view chunk_id(std::size_t row) const;
  // Resident bytes of the columns.
  std::size_t bytes() const;
};

// The key of the store's rows now; attaches the change notes to the
// connection the first time. None inside a transaction before they are
// attached (a rollback would take the triggers with it).
DbResult<std::optional<VectorCopyKey>> vector_copy_key(RetrievalStore& store);

// Reads the copy with the exact vector statement, with the key it reflects.
// None inside a transaction (its rows may yet be rolled back) and when a row
// does not read as the arm maps it: the statement then reports the error.
DbResult<std::optional<VectorCopy>> vector_copy_build(RetrievalStore& store);

// The similarity of every row to the query, as the exact arm computes it.
std::vector<double> vector_copy_similarities(const VectorCopy& copy, std::span<const float> query);

// The exact vector statement's text.
std::string vector_statement_text();

}  // namespace bv::local_retrieval
