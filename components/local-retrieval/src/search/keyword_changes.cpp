#include "search/keyword_changes.hpp"

#include <algorithm>

namespace bv::local_retrieval::keyword_postings {

std::size_t note_bytes(const Note& n) {
  std::size_t bytes = sizeof(Note) + n.tokens.terms.capacity() * sizeof(n.tokens.terms[0]);
  for (const auto& [term, count] : n.tokens.terms) {
    if (term.capacity() > std::string().capacity()) bytes += term.capacity() + 1;
  }
  return bytes;
}

Changes changes_of(std::span<const Note> notes, bool complete, std::int64_t built_through) {
  Changes out;
  for (const auto& n : notes) {
    if (!complete && n.rowid > built_through) continue;
    out.rows += n.sign;
    out.tokens += n.sign * n.tokens.size;
    out.sizes.push_back(Op{n.rowid, n.sign, static_cast<std::uint32_t>(n.tokens.size + 1)});
    for (const auto& [term, count] : n.tokens.terms) out.by_term[term].push_back(Op{n.rowid, n.sign, count});
  }
  auto by_row = [](const Op& a, const Op& b) { return a.rowid < b.rowid; };
  std::stable_sort(out.sizes.begin(), out.sizes.end(), by_row);
  for (auto& [term, ops] : out.by_term) std::stable_sort(ops.begin(), ops.end(), by_row);
  return out;
}

bool merge_ops(std::vector<Posting>& entries, std::span<const Op> ops) {
  bool in_step = true;
  for (const auto& op : ops) {
    auto it = std::lower_bound(entries.begin(), entries.end(), op.rowid,
                               [](const Posting& p, std::int64_t r) { return p.rowid < r; });
    const bool present = it != entries.end() && it->rowid == op.rowid;
    if (op.sign > 0) {
      if (present) {
        in_step = false;
      } else {
        entries.insert(it, Posting{op.rowid, op.count});
      }
    } else if (!present) {
      in_step = false;
    } else {
      entries.erase(it);
    }
  }
  return in_step;
}

bool apply_size_ops(std::span<std::uint32_t> entries, std::span<const Op> ops) {
  bool in_step = true;
  for (const auto& op : ops) {
    auto& e = entries[size_slot_of(op.rowid)];
    if (op.sign > 0) {
      in_step = in_step && e == 0;
      e = op.count;
    } else {
      in_step = in_step && e == op.count;
      e = 0;
    }
  }
  return in_step;
}

std::vector<std::span<const Posting>> block_runs(std::span<const Posting> entries) {
  std::vector<std::span<const Posting>> out;
  for (std::size_t start = 0; start < entries.size();) {
    std::size_t n = entries.size() - start;
    if (n > MAX_BLOCK_ROWS) n = BLOCK_ROWS;
    out.push_back(entries.subspan(start, n));
    start += n;
  }
  return out;
}

std::vector<std::span<const Posting>> whole_runs(std::span<const Posting> entries) {
  std::vector<std::span<const Posting>> out;
  for (std::size_t start = 0; start < entries.size(); start += BLOCK_ROWS) {
    out.push_back(entries.subspan(start, std::min(BLOCK_ROWS, entries.size() - start)));
  }
  return out;
}

}  // namespace bv::local_retrieval::keyword_postings
