/*
 * Converts search hits and store rows into the records the application shows, and holds the
 * helpers for estimates, folder rescans and kept items. A hit list goes through to_passage_hit one
 * by one, which moves the fields over and then adds grant, neighbours and injection flag. The
 * store overload of collect_passage_hits only wraps the store in a reader and hands on to the
 * general one; next_pair_score is built the same way around a model. Inputs taken by value are
 * consumed, so their strings are moved rather than copied.
 */
#include "steps/retrieval.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "core-algo/extract/injection_detect.hpp"

namespace bv::steps {

namespace lr = local_retrieval;

namespace {

records::CodeSpan record_span(const lr::CodeSpan& s) { return records::CodeSpan{s.language, s.line_start, s.line_end}; }

void set_neighbours(records::PassageHit& p, lr::NeighbourTexts&& n) {
  p.previous = std::move(n.previous);
  p.next = std::move(n.next);
}

// The section a session-file passage names after the last ":" of its id.
std::optional<std::uint64_t> session_section(std::string_view chunk_id) {
  // "s:2:7" gives section 7. An id without a colon is parsed whole, and a tail that is not a
  // number gives none.
  const std::size_t colon = chunk_id.rfind(':');
  return parse_decimal_u64(colon == std::string_view::npos ? chunk_id : chunk_id.substr(colon + 1));
}

// From the grant step on, the code reads p and not hit, whose strings have been moved out. The
// position counts all hits: with a session-file hit at 0 and folder hits at 1, 2 and 3, only those
// at 1 and 2 are read from the index.
records::PassageHit to_passage_hit(lr::SearchHit&& hit, std::size_t position, const NeighbourReader& neighbours,
                                   const GrantMap& grants, const lr::SessionDocs* session_docs) {
  records::PassageHit p;
  p.chunk_id = std::move(hit.id);
  p.source_id = std::move(hit.source_id);
  p.relative_path = std::move(hit.relative_path);
  p.text = std::move(hit.text);
  p.context_header = std::move(hit.context_header);
  p.origin = std::move(hit.origin);
  if (hit.code) p.code = record_span(*hit.code);
  p.page = hit.page;
  p.score = hit.score;
  p.read_with_cloud = hit.read_with_cloud;
  p.holds_words = hit.holds_words;

  if (p.origin == "local_folder" && !grants.empty()) {
    if (auto g = grants.find(p.source_id); g != grants.end()) p.cloud_read_grant_id = g->second;
  }
  // Session-file hits never reach the index reader, even when no session documents are loaded;
  // they then simply have no neighbours.
  if (p.origin == "session_file") {
    if (session_docs) {
      if (auto section = session_section(p.chunk_id))
        set_neighbours(p, lr::session_docs_neighbours(*session_docs, p.relative_path, *section));
    }
  } else if (position < kNeighbourHits) {
    // A failed read only costs the answer its context; the passage stays.
    if (auto n = neighbours(p.source_id, p.chunk_id)) set_neighbours(p, std::move(*n));
  }
  // A match only marks the passage; it stays in the list with its text unchanged.
  if (auto flag = core_algo::detect_prompt_injection(p.text)) p.injection_flag = *flag;
  return p;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // gives exactly the 64-bit maximum and passes, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::vector<records::PassageHit> collect_passage_hits(std::vector<lr::SearchHit> hits,
                                                      const NeighbourReader& neighbours, const GrantMap& grants,
                                                      const lr::SessionDocs* session_docs) {
  std::vector<records::PassageHit> out;
  out.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i)
    out.push_back(to_passage_hit(std::move(hits[i]), i, neighbours, grants, session_docs));
  return out;
}

std::vector<records::PassageHit> collect_passage_hits(std::vector<lr::SearchHit> hits, lr::RetrievalStore& store,
                                                      const GrantMap& grants, const lr::SessionDocs* session_docs,
                                                      const lr::Pins& session_pin) {
  // The reader captures its arguments by reference, which holds because it is used only within
  // this call.
  const NeighbourReader read = [&](std::string_view source_id, std::string_view chunk_id) {
    return lr::search_neighbour_chunks(store, source_id, chunk_id, session_pin);
  };
  return collect_passage_hits(std::move(hits), read, grants, session_docs);
}

std::vector<lr::SearchHit> take_search_hits(std::vector<lr::SearchHit> hits, std::size_t n) {
  // The cast happens only when n is below the list's size, so it cannot overflow.
  if (hits.size() > n) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end());
  return hits;
}

Result<std::vector<double>> next_pair_score(std::span<const TextPair> pairs, const PairScoreFn& score) {
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const auto& [first, second] : pairs) {
    auto s = score(first, second);
    // Scores already gathered are dropped and later pairs are not scored, so a caller gets either
    // a full list or an error.
    if (!s) return fail(s.error().text());
    out.push_back(*s);
  }
  return out;
}

Result<std::vector<double>> next_pair_score(std::span<const TextPair> pairs, const inference::PairModel& model) {
  return next_pair_score(pairs, [&](std::string_view a, std::string_view b) { return model.score(a, b); });
}

// A stored not_sent of 0 becomes an empty text, 2 becomes "no_secure_connection", and every other
// value becomes "no_connection".
std::vector<records::EgressLedgerRow> collect_egress_ledger_rows(std::vector<lr::EgressRow> rows) {
  std::vector<records::EgressLedgerRow> out;
  out.reserve(rows.size());
  for (lr::EgressRow& r : rows) {
    // The stored number of why a request never left, as the page reads it.
    std::string not_sent = r.not_sent == 0 ? "" : r.not_sent == 2 ? "no_secure_connection" : "no_connection";
    out.push_back({std::move(r.occurred_at), std::move(r.destination), std::move(r.direction), r.byte_count,
                   std::move(r.purpose), std::move(r.category), r.id, std::move(not_sent)});
  }
  return out;
}

std::vector<records::MaskedFile> collect_masked_file_rows(std::vector<lr::MaskedFile> rows) {
  std::vector<records::MaskedFile> out;
  out.reserve(rows.size());
  for (lr::MaskedFile& r : rows) out.push_back({std::move(r.relative_path), std::move(r.kinds)});
  return out;
}

std::vector<records::HardFile> collect_hard_file_rows(std::vector<lr::HardFileRow> rows) {
  std::vector<records::HardFile> out;
  out.reserve(rows.size());
  for (lr::HardFileRow& r : rows) {
    records::HardFile f{std::move(r.relative_path), {}};
    f.pages.reserve(r.hard_pages.size());
    for (lr::HardPage& page : r.hard_pages) f.pages.push_back({page.page, std::move(page.reason)});
    out.push_back(std::move(f));
  }
  return out;
}

// The list is owned here, so the match can be moved out of it; an unknown id gives none.
std::optional<lr::SourceSummary> find_bundle_source(std::vector<lr::SourceSummary> sources,
                                                    std::string_view knowledge_base_id) {
  auto it = std::ranges::find_if(sources, [&](const lr::SourceSummary& s) { return s.id == knowledge_base_id; });
  if (it == sources.end()) return std::nullopt;
  return std::move(*it);
}

// The last copy is cut to fit. Index 42 is repeated 1050 times, while an 11-digit index gives 190
// whole copies and then its first 10 digits.
std::string repeat_to_2100_chars(std::uint64_t index) {
  const std::string digits = fmt::format("{}", index);
  std::string out;
  out.reserve(kSyntheticTextChars);
  while (out.size() < kSyntheticTextChars) out.append(digits, 0, kSyntheticTextChars - out.size());
  return out;
}

std::vector<std::string> synthetic_estimate_texts(std::uint64_t a, std::uint64_t b) {
  std::vector<std::string> out;
  // Returns before b - a is computed, as the unsigned difference would wrap. The range 3 to 5
  // gives the texts for 3 and 4.
  if (b <= a) return out;
  out.reserve(static_cast<std::size_t>(b - a));
  for (std::uint64_t i = a; i < b; ++i) out.push_back(repeat_to_2100_chars(i));
  return out;
}

// Compares names, not characters, so "/a/bc" is not taken to be below "/a/b". With root "/a/b/",
// the path "/a/b/sub/x.md" gives "sub/x.md". The work is purely lexical: links are not resolved,
// the files need not exist, and a path listed twice is returned twice.
std::vector<std::string> rescan_relative_paths(std::span<const std::filesystem::path> changed,
                                               const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const std::filesystem::path& path : changed) {
    auto p = path.begin();
    auto r = root.begin();
    // The root's own trailing "/" gives an empty last component.
    for (; r != root.end() && !r->empty(); ++r, ++p)
      if (p == path.end() || *p != *r) break;
    // Root names left over mean that the path ended early or differed, so it lies outside the
    // root.
    if (r != root.end() && !r->empty()) continue;
    std::string rel;
    // A path equal to the root has no names left and is refused here. If it ends in "/", an empty
    // name is left, and the test for an empty result drops it instead.
    bool plain = p != path.end();
    for (; plain && p != path.end(); ++p) {
      const std::string& name = p->native();
      if (name.empty()) continue;  // a trailing "/"
      if (name == "." || name == ".." || !is_valid_utf8(name)) plain = false;
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
    }
    if (plain && !rel.empty()) out.push_back(std::move(rel));
  }
  return out;
}

// The index is only asked whether it holds the id; repeated ids stay repeated.
std::vector<std::string> filter_cached_document_ids(std::span<const std::string> ids,
                                                    const records::OriginalsIndex& index) {
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (index.entries.contains(id)) out.push_back(id);
  return out;
}

std::vector<records::KeptConversationSummary> collect_kept_summaries(const records::KeptIndex& index) {
  std::vector<records::KeptConversationSummary> out;
  out.reserve(index.entries.size());
  // The id comes from the entry itself, not from the key it is stored under.
  for (const auto& [key, meta] : index.entries) out.push_back({meta.id, meta.kept_at_ms, meta.turns});
  return out;
}

}  // namespace bv::steps
