/*
 * Turns passage hits and an instant answer into what an answer builder consumes: borrowed views,
 * evidence records, related questions and session-file text. passage_path_keys runs first, since
 * passage_summaries pairs keys with passages by index and borrows from both. answer_mismatch
 * reduces the answer's subject mismatch to two flags, which collect_evidence_passages uses to
 * decide whether the card's own chunk may serve as evidence. may_leave is the shared gate:
 * evidence that fails it is dropped, while a related question stays listed and only carries the
 * result.
 */
#include "steps/answer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "core-algo/checks/other_subjects.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/quiz/session_files.hpp"

namespace bv::steps {

namespace {

using core_algo::SubjectMismatchKind;

// The card's chunk takes the card's passage as its text when the two differ beyond outer white
// space, so evidence and card agree. When they match after trimming, the hit's own text stays,
// white space included. The grant id is copied for folder passages only.
records::EvidencePassage evidence_of(const records::PassageHit& p, const records::InstantCard* card) {
  records::EvidencePassage e;
  e.chunk_id = p.chunk_id;
  e.text = p.text;
  if (card && p.chunk_id == card->chunk_id && trim_unicode_white_space(p.text) != card->passage) e.text = card->passage;
  e.context_header = p.context_header;
  e.origin = p.origin;
  e.source_id = p.source_id;
  if (p.origin == "local_folder") e.grant_id = p.cloud_read_grant_id;
  e.relative_path = p.relative_path;
  e.page = p.page;
  e.code = p.code;
  e.read_with_cloud = p.read_with_cloud;
  return e;
}

}  // namespace

// Bundle passages pass without a grant, and folder passages need a grant id that is present and
// not empty. Any other origin is refused, session files among them, so a new origin stays in until
// it is listed here.
bool may_leave(const records::PassageHit& passage) {
  if (passage.origin == "synced_bundle") return true;
  return passage.origin == "local_folder" && passage.cloud_read_grant_id && !passage.cloud_read_grant_id->empty();
}

std::vector<std::string> passage_path_keys(std::span<const records::PassageHit> passages) {
  std::vector<std::string> keys;
  keys.reserve(passages.size());
  for (const records::PassageHit& p : passages) keys.push_back(fmt::format("{}/{}", p.source_id, p.relative_path));
  return keys;
}

std::vector<core_algo::InstantAnswerPassage> passage_summaries(std::span<const records::PassageHit> passages,
                                                               std::span<const std::string> keys, std::size_t start,
                                                               std::size_t end) {
  // The end is cut to the shorter list before the range test. With 3 passages, 2 keys and the
  // range 0 to 99, end becomes 2 and two views come back.
  end = std::min({end, passages.size(), keys.size()});
  std::vector<core_algo::InstantAnswerPassage> views;
  if (start >= end) return views;
  views.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    const records::PassageHit& p = passages[i];
    // The view points into the passage and its key, so both lists must outlive the result and stay
    // unchanged while it is used.
    core_algo::InstantAnswerPassage v{p.chunk_id, keys[i], p.text, std::nullopt, std::nullopt};
    if (p.previous) v.previous_text = *p.previous;
    if (p.next) v.next_text = *p.next;
    views.push_back(v);
  }
  return views;
}

AnswerMismatch answer_mismatch(const core_algo::InstantAnswer& answer) {
  AnswerMismatch m;
  if (!answer.subject_mismatch) return m;
  // A mismatch counts as found but not tolerated unless a case below says otherwise, so a kind not
  // listed takes the strict path.
  m.found = true;
  switch (answer.subject_mismatch->kind) {
    case SubjectMismatchKind::CodeTokenInProse:
    case SubjectMismatchKind::CountWithoutNumber:
    case SubjectMismatchKind::TermMissing:
      m.tolerated = true;
      break;
    case SubjectMismatchKind::QuestionNameUnsupported:
      m.tolerated = answer.covers_question_subject && !answer.no_value_conflict;
      break;
    default:
      break;
  }
  return m;
}

// Among the first n passages, the leading k are candidates by position; later ones count only if
// the card or its bridge names them. With n = 8 and k = 3, positions 0 to 2 are tried, then 3 to 7
// for those ids alone. Passage order is kept.
std::vector<records::EvidencePassage> collect_evidence_passages(std::span<const records::PassageHit> passages,
                                                                std::size_t n, std::size_t k,
                                                                const std::optional<records::InstantCard>& card,
                                                                AnswerMismatch mismatch, std::string_view question) {
  n = std::min(n, passages.size());
  const std::size_t first = std::min(k, n);
  const records::InstantCard* c = card ? &*card : nullptr;
  std::vector<std::string_view> card_ids;
  if (c) {
    card_ids.push_back(c->chunk_id);
    if (c->bridge) card_ids.push_back(c->bridge->chunk_id);
  }
  // Only the card's own chunk is ever excluded; the bridge chunk stays eligible. An explanatory
  // question keeps the card's chunk even under an untolerated mismatch.
  std::optional<std::string_view> excluded;
  if (c && mismatch.found && !mismatch.tolerated && !core_algo::starts_with_explanatory_cue(question))
    excluded = c->chunk_id;
  auto taken = [&](const records::PassageHit& p) { return may_leave(p) && (!excluded || p.chunk_id != *excluded); };

  std::vector<records::EvidencePassage> out;
  for (std::size_t i = 0; i < first; ++i)
    if (taken(passages[i])) out.push_back(evidence_of(passages[i], c));
  for (std::size_t i = first; i < n; ++i) {
    const records::PassageHit& p = passages[i];
    if (std::ranges::find(card_ids, std::string_view(p.chunk_id)) != card_ids.end() && taken(p))
      out.push_back(evidence_of(p, c));
  }
  return out;
}

std::vector<records::RelatedQuestion> collect_related_questions(std::span<const core_algo::RelatedCandidate> items,
                                                                std::span<const records::PassageHit> passages) {
  constexpr std::size_t kMaxRelated = 5;
  std::vector<records::RelatedQuestion> out;
  // span::first must not be asked for more than the span holds, hence the min.
  for (const core_algo::RelatedCandidate& item : items.first(std::min(items.size(), kMaxRelated))) {
    // An item naming no passage of this list has nothing that allows it out.
    const bool leaves = item.passage_index < passages.size() && may_leave(passages[item.passage_index]);
    out.push_back(records::RelatedQuestion{item.text, item.relative_path, leaves});
  }
  return out;
}

std::vector<records::MatchBand> label_texts_by_kind(const std::vector<std::pair<std::string, std::uint8_t>>& strengths) {
  return records::match_bands_from(strengths);
}

std::string session_file_items(std::span<const records::PassageHit> passages, const records::PassageHit& reference) {
  std::vector<core_algo::ExcerptPassage> views;
  views.reserve(passages.size());
  for (const records::PassageHit& p : passages) views.push_back({p.text, p.context_header, p.origin});
  return core_algo::join_with_newlines(views, {reference.text, reference.context_header, reference.origin});
}

}  // namespace bv::steps
