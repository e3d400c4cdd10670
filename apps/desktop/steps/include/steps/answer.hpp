#pragma once
// The list steps of the live answer and the best-passage answer: the views
// the instant-answer builder reads, and the evidence, related questions,
// match bands and session-file context of an answer card. Pure functions on
// the caller's thread; every output keeps the order of its input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-algo/instant/instant_answer.hpp"
#include "core-algo/quiz/related_questions.hpp"
#include "records/answer.hpp"
#include "records/results.hpp"

namespace bv::steps {

// A passage may leave the machine when it comes from a synced base, or from
// a kept folder whose cloud-read grant is present and not empty.
bool may_leave(const records::PassageHit& passage);

// "{source id}/{relative path}" per passage; nothing escaped.
std::vector<std::string> passage_path_keys(std::span<const records::PassageHit> passages);

// One builder view per index of [start, end), borrowing passage i and key i;
// the range is cut to the shorter of the two lists.
std::vector<core_algo::InstantAnswerPassage> passage_summaries(std::span<const records::PassageHit> passages,
                                                               std::span<const std::string> keys, std::size_t start,
                                                               std::size_t end);

// The two flags the answer assembly sets from one instant answer.
struct AnswerMismatch {
  bool found = false;      // the answer sentence's subject disagrees with the question's
  bool tolerated = false;  // of a kind that still lets the card's passage count as evidence
};

// Kinds 2, 4 and 10 are always tolerated; kind 5 only when the answer covers
// the question's subject and another candidate passage gives a conflicting
// value for the same label.
AnswerMismatch answer_mismatch(const core_algo::InstantAnswer& answer);

// The passages shown as an answer's evidence: of the first n, those among
// the first min(k, n) that may leave, then those after them that are the
// card's own or its bridge card's; never the card's passage when its subject
// mismatch is not tolerated and the question does not open with an
// explanatory cue.
std::vector<records::EvidencePassage> collect_evidence_passages(std::span<const records::PassageHit> passages,
                                                                std::size_t n, std::size_t k,
                                                                const std::optional<records::InstantCard>& card,
                                                                AnswerMismatch mismatch, std::string_view question);

// The first 5 related items; an item whose passage position lies outside the
// passages may not leave.
std::vector<records::RelatedQuestion> collect_related_questions(std::span<const core_algo::RelatedCandidate> items,
                                                                std::span<const records::PassageHit> passages);

// One band per (chunk id, strength byte) pair: 0 strong, 1 good, 2 weak.
std::vector<records::MatchBand> label_texts_by_kind(const std::vector<std::pair<std::string, std::uint8_t>>& strengths);

// The first three session-file passages under the reference passage's
// context header, trimmed and joined with "\n".
std::string session_file_items(std::span<const records::PassageHit> passages, const records::PassageHit& reference);

}  // namespace bv::steps
