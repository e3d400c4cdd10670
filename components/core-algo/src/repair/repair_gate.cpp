#include "core-algo/repair/repair_gate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core-algo/extract/injection_detect.hpp"
#include "core-algo/repair/phonetic.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "extract/answer_words.hpp"

namespace bv::core_algo {

namespace {

using answer_words::equal_ignoring_ascii_case;
using answer_words::white_space_words;

std::string comparison_key(std::string_view word) { return to_lowercase(trim_to_alnum(word)); }

std::string term_key(std::string_view text) {
  std::string kept;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (is_letter_or_digit(c)) kept.append(text.substr(at, len));
  });
  return to_lowercase(kept);
}

std::unordered_set<std::string> notes_term_set(std::span<const std::string> terms) {
  std::unordered_set<std::string> set;
  for (const std::string& term : terms) {
    set.insert(term_key(term));
    for (std::string_view word : white_space_words(term)) {
      set.insert(term_key(word));
      std::size_t from = 0;
      while (true) {
        std::size_t dash = word.find('-', from);
        set.insert(term_key(word.substr(from, dash == std::string_view::npos ? dash : dash - from)));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
      }
    }
  }
  std::erase_if(set, [](const std::string& key) { return utf8_char_count(key) <= 2; });
  return set;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

TranscriptRepairVerdict word_for_word(std::string_view proposed, std::span<const std::string_view> heard,
                                      std::span<const std::string_view> proposal) {
  if (heard.size() != proposal.size()) {
    return TranscriptRepairVerdict::rejected(
        "word count changed (" + std::to_string(heard.size()) + " -> " + std::to_string(proposal.size()) +
        ") -- the repair task explicitly forbids changing anything but misrecognised terms");
  }
  if (std::equal(heard.begin(), heard.end(), proposal.begin())) return TranscriptRepairVerdict::unchanged();
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (heard[i] != proposal[i] && !words_sound_alike(heard[i], proposal[i])) {
      return TranscriptRepairVerdict::rejected(std::string(heard[i]) + " -> " + std::string(proposal[i]) +
                                               " is not a phonetically plausible edit");
    }
  }
  return TranscriptRepairVerdict::accepted(std::string(proposed));
}

// Whether the heard side of one segment turns into the proposed side by
// one-for-one sound-alike swaps and joins or splits into notes terms.
bool segment_passes(std::span<const std::string_view> heard, std::span<const std::string_view> proposal,
                    const std::unordered_set<std::string>& notes) {
  const std::size_t rows = heard.size(), cols = proposal.size();
  std::vector<std::string> heard_keys, proposal_keys;
  for (auto w : heard) heard_keys.push_back(term_key(w));
  for (auto w : proposal) proposal_keys.push_back(term_key(w));
  std::vector<char> d((rows + 1) * (cols + 1), 0);
  auto cell = [&](std::size_t r, std::size_t c) -> char& { return d[r * (cols + 1) + c]; };
  cell(rows, cols) = 1;
  for (std::size_t r = rows; r-- > 0;) {
    for (std::size_t c = cols; c-- > 0;) {
      bool ok = cell(r + 1, c + 1) && words_sound_alike(heard[r], proposal[c]);
      for (std::size_t k = 2; !ok && k <= 3 && r + k <= rows; ++k) {
        if (!cell(r + k, c + 1) || !notes.contains(proposal_keys[c])) continue;
        std::string joined;
        for (std::size_t i = r; i < r + k; ++i) joined += heard_keys[i];
        ok = words_sound_alike(joined, proposal_keys[c]);
      }
      for (std::size_t k = 2; !ok && k <= 3 && c + k <= cols; ++k) {
        if (!cell(r + 1, c + k)) continue;
        std::string joined;
        for (std::size_t i = c; i < c + k; ++i) joined += proposal_keys[i];
        ok = notes.contains(joined) && words_sound_alike(heard_keys[r], joined);
      }
      cell(r, c) = ok ? 1 : 0;
    }
  }
  return cell(0, 0) != 0;
}

TranscriptRepairVerdict join_and_split(std::string_view proposed, std::span<const std::string_view> heard,
                                       std::span<const std::string_view> proposal,
                                       std::span<const std::string> notes_terms) {
  const auto notes = notes_term_set(notes_terms);
  const std::size_t n = heard.size(), m = proposal.size();
  std::vector<std::string> hk, pk;
  for (auto w : heard) hk.push_back(comparison_key(w));
  for (auto w : proposal) pk.push_back(comparison_key(w));
  std::vector<std::size_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) at(i, j) = hk[i] == pk[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  }
  struct Segment {
    std::size_t h0, h1, p0, p1;
  };
  std::vector<Segment> segments;
  std::size_t i = 0, j = 0, seg_h = 0, seg_p = 0;
  while (i < n || j < m) {
    if (i < n && j < m && hk[i] == pk[j]) {
      segments.push_back({seg_h, i, seg_p, j});
      ++i, ++j;
      seg_h = i, seg_p = j;
    } else if (j >= m) {
      ++i;
    } else if (i >= n) {
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  segments.push_back({seg_h, n, seg_p, m});
  for (const Segment& s : segments) {
    auto h = heard.subspan(s.h0, s.h1 - s.h0);
    auto p = proposal.subspan(s.p0, s.p1 - s.p0);
    if (h.empty() && p.empty()) continue;
    if (h.empty() || p.empty() || !segment_passes(h, p, notes)) {
      return TranscriptRepairVerdict::rejected(join_words(h) + " -> " + join_words(p) +
                                               " is not a sound-alike join or split into a notes term");
    }
  }
  return TranscriptRepairVerdict::accepted(std::string(proposed));
}

// Detectors whose hits a repair must never introduce: template tokens and
// role lines would turn a transcript into an instruction.
std::optional<const char*> inserted_control_text(std::string_view heard, std::string_view proposed) {
  auto found = detect_prompt_injection(proposed);
  if (!found) return std::nullopt;
  std::string_view kind = *found;
  if (kind != "a chat-template control token" && kind != "a line claiming a model role" &&
      kind != "a message-format role")
    return std::nullopt;
  auto before = detect_prompt_injection(heard);
  if (before && std::string_view(*before) == kind) return std::nullopt;
  return found;
}

}  // namespace

std::string transcript_repair_verdict_json(const TranscriptRepairVerdict& verdict) {
  nlohmann::json j;
  switch (verdict.kind) {
    case TranscriptRepairVerdict::Kind::Unchanged: j["kind"] = "unchanged"; break;
    case TranscriptRepairVerdict::Kind::Accepted:
      j["kind"] = "accepted";
      j["repaired"] = verdict.repaired;
      break;
    case TranscriptRepairVerdict::Kind::Rejected:
      j["kind"] = "rejected";
      j["reason"] = verdict.reason;
      break;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool words_sound_alike(std::string_view a, std::string_view b) {
  a = trim_to_alnum(a);
  b = trim_to_alnum(b);
  if (equal_ignoring_ascii_case(a, b)) return true;
  std::string sa = soundex_code(a);
  if (!sa.empty() && sa == soundex_code(b)) return true;
  if (a.empty() || b.empty()) return false;
  DoubleMetaphone ma = double_metaphone(a, 4), mb = double_metaphone(b, 4);
  if (!ma.primary.empty() && (ma.primary == mb.primary || ma.primary == mb.alternate)) return true;
  // Two words without any sounded letter (digits, say) have empty codes:
  // they must not count as sounding alike.
  return !ma.alternate.empty() && ma.alternate == mb.primary;
}

bool mentions_known_term(std::string_view text, std::span<const std::string> known_terms) {
  std::vector<std::pair<std::string_view, std::string>> coded;
  for (const std::string& term : known_terms) {
    std::string code = soundex_code(term);
    if (!code.empty()) coded.emplace_back(term, std::move(code));
  }
  if (coded.empty()) return false;
  for (std::string_view word : white_space_words(text)) {
    std::string code = soundex_code(word);
    if (code.empty()) continue;
    for (const auto& [term, term_code] : coded) {
      if (term_code == code && !equal_ignoring_ascii_case(word, term)) return true;
    }
  }
  return false;
}

RepairGateFlags repair_gate_flags(std::string_view text, std::span<const std::string> known_terms, double best_score) {
  return {mentions_known_term(text, known_terms), !std::isnan(best_score) && best_score < 0.0125};
}

TranscriptRepairVerdict gate_repair_proposal(std::string_view heard, std::string_view proposed,
                                             std::span<const std::string> notes_terms) {
  if (auto inserted = inserted_control_text(heard, proposed)) {
    return TranscriptRepairVerdict::rejected(std::string("the proposal inserts ") + *inserted);
  }
  const auto heard_words = white_space_words(heard);
  const auto proposal_words = white_space_words(proposed);
  const bool bounded = heard_words.size() <= kMaxAlignedRepairWords && proposal_words.size() <= kMaxAlignedRepairWords &&
                       heard.size() <= kMaxAlignedRepairBytes && proposed.size() <= kMaxAlignedRepairBytes;
  if (!notes_terms.empty() && heard_words.size() != proposal_words.size() && bounded) {
    return join_and_split(proposed, heard_words, proposal_words, notes_terms);
  }
  return word_for_word(proposed, heard_words, proposal_words);
}

}  // namespace bv::core_algo
