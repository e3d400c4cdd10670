/*
 * Answers one live question by running a caller-supplied attempt function over several wordings
 * and turning the winner into a context payload. The question goes first as heard, then with
 * misheard terms corrected from the vocabulary, then as its trailing clause, then by its shifted
 * topic. Each stage competes with the best attempt left by the ones before it, so their order
 * matters. PipelineState carries that contest: the best attempt, the first one displaced, the
 * corrections found and whether a rewritten variant won. An error from any attempt ends the run
 * without a payload.
 */
#include "live/live_answer_run.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core-algo/keyterm/key_terms.hpp"
#include "core-algo/policy/live/follow_up.hpp"
#include "core-algo/policy/live/topic.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/repair/repair_gate.hpp"
#include "core-algo/text/language.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::live {
namespace {

using records::AnswerPath;
using records::PassageHit;

// A grant-free kept folder never leaves the machine; a synced knowledge base
// and a granted folder may.
bool cloud_readable(const PassageHit& passage) {
  if (passage.origin == "synced_bundle") return true;
  // An empty grant id counts as no grant, and an origin other than these two is not readable.
  return passage.origin == "local_folder" && passage.cloud_read_grant_id && !passage.cloud_read_grant_id->empty();
}

// The count is clamped because taking more elements than a span holds is undefined. The result
// views the attempt's own vector, so that attempt must stay in place while the span is used.
std::span<const PassageHit> main_passages(const AnswerAttempt& attempt) {
  return std::span<const PassageHit>(attempt.passages).first(std::min(attempt.main_count, attempt.passages.size()));
}

// No callback, a null result and an empty set all become nullptr, so callers have one test to
// make.
const core_algo::VocabularySet* usable_vocabulary(const LiveAnswerRequest& request) {
  const core_algo::VocabularySet* vocabulary = request.heard_terms ? request.heard_terms() : nullptr;
  return vocabulary && !vocabulary->empty() ? vocabulary : nullptr;
}

// The views point into the passages' own text, so use them before the attempt holding those
// passages is replaced.
std::vector<std::string_view> texts_of(std::span<const PassageHit> passages, bool cloud_readable_only) {
  std::vector<std::string_view> texts;
  texts.reserve(passages.size());
  for (const PassageHit& passage : passages)
    if (!cloud_readable_only || cloud_readable(passage)) texts.emplace_back(passage.text);
  return texts;
}

// The follow-up keep: strictly higher wins, without the weak-support rule.
void keep_follow_up(PipelineState& state, AnswerAttempt candidate) {
  // Written as a negated greater-than so that a tie keeps the held attempt. Two attempts without
  // an answer both score minus infinity, so the held one stays there too.
  if (!(attempt_score(candidate) > attempt_score(state.best))) return;
  AnswerAttempt displaced = std::exchange(state.best, std::move(candidate));
  // Only the first displaced attempt is kept. If a heard-term correction already put the original
  // attempt here, that one remains.
  if (!state.second) state.second = std::move(displaced);
  state.rewritten = true;
}

// Runs one rewritten variant through the attempt function.
Result<AnswerAttempt> answer_variant(const LiveAnswerRequest& request, const AnswerAttemptFn& attempt,
                                     std::string_view clause, const std::optional<std::string>& rewrite) {
  // The request's own search and question texts go along, not the corrected ones, even when a
  // heard-term correction has already won.
  return core_algo::answer_rewritten_follow_up(
      request.context,
      [&](const LiveAnswerContext& context, std::string_view search, std::string_view asked) {
        return attempt(context, search, asked);
      },
      request.search_text, request.question_text, clause, rewrite);
}

// The trailing question clause: alone unless its lead carries what the held
// card needs, else with its pronouns resolved.
Result<void> try_trailing_clause(PipelineState& state, const LiveAnswerRequest& request,
                                 const AnswerAttemptFn& attempt) {
  const std::string_view question = request.question_text;
  // A standalone clause settles this stage even when the overlap test then drops it; pronoun
  // resolution is tried only when there is no such clause.
  if (std::optional<std::string> clause = core_algo::standalone_trailing_question(question)) {
    std::vector<std::string_view> references;
    if (state.best.card) references.emplace_back(state.best.card->text);
    // An empty result here is success with the state untouched, not an error.
    if (core_algo::lead_overlaps_reference(question, *clause, references)) return {};
    auto variant = answer_variant(request, attempt, *clause, std::nullopt);
    if (!variant) return std::unexpected(std::move(variant.error()));
    keep_follow_up(state, std::move(*variant));
    return {};
  }
  if (auto resolved = core_algo::pronoun_resolved_trailing_question(question)) {
    auto variant = answer_variant(request, attempt, resolved->first, resolved->second);
    if (!variant) return std::unexpected(std::move(variant.error()));
    keep_follow_up(state, std::move(*variant));
  }
  return {};
}

// Makes up to two attempts, by the subject query and then by the noun rewrite. The second runs
// even if the first won and must then beat it. Unlike the trailing clause, both are subject to the
// weak-support rule.
Result<void> try_topic_shift(PipelineState& state, const LiveAnswerRequest& request, const AnswerAttemptFn& attempt) {
  const std::optional<core_algo::TopicShift> shift = core_algo::topic_shift_subject(request.question_text);
  if (!shift) return {};
  auto subject = answer_variant(request, attempt, shift->clause, core_algo::topic_subject_query(*shift));
  if (!subject) return std::unexpected(std::move(subject.error()));
  state = keep_better_answer(std::move(state), std::move(*subject));
  if (std::optional<std::string> noun = core_algo::topic_noun_rewrite(shift->clause, shift->subject)) {
    auto rewritten = answer_variant(request, attempt, shift->clause, *noun);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    state = keep_better_answer(std::move(state), std::move(*rewritten));
  }
  return {};
}

// askedAs before the rewritten flag and the equality test: the displaced
// attempt's canonical question when its shareable passages do not show every
// correction, else the best attempt's.
std::optional<std::string> asked_as(const PipelineState& state, const LiveAnswerRequest& request,
                                    const core_algo::VocabularySet* vocabulary) {
  // Called only while no rewrite has won, so the second attempt here is the uncorrected first one,
  // displaced by its corrected form.
  if (state.second && vocabulary && !state.replacements.empty()) {
    const std::vector<std::string_view> texts = texts_of(main_passages(*state.second), true);
    const std::vector<core_algo::HeardTermReplacement> found =
        core_algo::match_heard_terms(request.question_text, texts, *vocabulary);
    // One missing correction is enough to fall back: with two replacements and shareable texts
    // that yield only one of them, the uncorrected attempt's canonical question is returned.
    const bool all_found = std::ranges::all_of(state.replacements, [&](const auto& replacement) {
      return std::ranges::find(found, replacement) != found.end();
    });
    if (!all_found) return state.second->canonical_question;
  }
  return state.best.canonical_question;
}

}  // namespace

// Minus infinity lets any finite score, even zero or below, beat an attempt without an answer.
double attempt_score(const AnswerAttempt& attempt) {
  return attempt.answer_present ? attempt.score : -std::numeric_limits<double>::infinity();
}

PipelineState keep_better_answer(PipelineState state, AnswerAttempt candidate) {
  if (!(attempt_score(candidate) > attempt_score(state.best))) return state;
  // A weakly supported candidate cannot displace a firmly supported one whatever its score: a weak
  // 0.8 loses to a firm 0.5. Between two weak attempts the score decides.
  if (candidate.flags.weak_support && !state.best.flags.weak_support) return state;
  AnswerAttempt displaced = std::exchange(state.best, std::move(candidate));
  if (!state.second) state.second = std::move(displaced);
  state.rewritten = true;
  return state;
}

std::vector<std::string> passage_key_terms(std::span<const PassageHit> passages) {
  std::vector<core_algo::KeyTermCandidate> candidates;
  for (const PassageHit& passage : passages) {
    std::vector<core_algo::KeyTermCandidate> found = core_algo::extract_key_terms(passage.text);
    std::ranges::move(found, std::back_inserter(candidates));
  }
  // The sort is stable so that terms of equal weight keep the order of their passages.
  std::ranges::stable_sort(candidates, std::ranges::greater{}, &core_algo::KeyTermCandidate::weight);
  std::vector<std::string> terms;
  std::unordered_set<std::string> taken;
  for (core_algo::KeyTermCandidate& candidate : candidates) {
    if (terms.size() == kMaxCandidateKeyterms) break;
    // Duplicates are matched without regard to case, and the heaviest spelling wins because it
    // comes first: "Mutex" at weight 3 shuts out "mutex" at weight 2.
    if (taken.insert(core_algo::to_lowercase(candidate.term)).second) terms.push_back(std::move(candidate.term));
  }
  return terms;
}

// Whole seconds are split off first, so only the remainder is counted in nanoseconds. An elapsed
// 2.0000015 s gives 2 s and 1500 ns, hence 2,000,001 microseconds; the fraction is cut toward
// zero. The result is negative when the second instant is the earlier.
std::int64_t micros_since(Instant start, Instant at) {
  const auto elapsed = at - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::int64_t>(seconds.count()) * 1'000'000 + nanos.count() / 1000;
}

Result<records::LiveAnswerContextPayload> run_live_answer(const LiveAnswerRequest& request,
                                                          const AnswerAttemptFn& attempt) {
  const std::int64_t t4 = micros_since(request.session_start, request.now());
  auto first = attempt(request.context, request.search_text, request.question_text);
  if (!first) return std::unexpected(std::move(first.error()));

  PipelineState state{.best = std::move(*first)};
  const core_algo::VocabularySet* vocabulary = usable_vocabulary(request);
  if (vocabulary && !core_algo::text_looks_non_english(request.question_text)) {
    // All main passages count here, shareable or not, whereas the later check for asked_as takes
    // only the shareable ones.
    const std::vector<std::string_view> texts = texts_of(main_passages(state.best), false);
    state.replacements = core_algo::match_heard_terms(request.question_text, texts, *vocabulary);
    if (!state.replacements.empty()) {
      auto corrected = attempt(request.context, core_algo::apply_heard_terms(request.search_text, state.replacements),
                               core_algo::apply_heard_terms(request.question_text, state.replacements));
      if (!corrected) return std::unexpected(std::move(corrected.error()));
      // The rewritten flag stays false on purpose of the code below: a second attempt without that
      // flag means that the correction won and nothing has displaced it.
      if (attempt_score(*corrected) > attempt_score(state.best))
        state.second = std::exchange(state.best, std::move(*corrected));
    }
  }
  if (auto done = try_trailing_clause(state, request, attempt); !done) return std::unexpected(std::move(done.error()));
  if (auto done = try_topic_shift(state, request, attempt); !done) return std::unexpected(std::move(done.error()));

  records::LiveAnswerContextPayload payload;
  payload.source = request.source;
  payload.normalized_text = request.question_text;
  payload.correlation_id = request.correlation_id;
  if (state.second && !state.rewritten) payload.searched_as = state.best.normalized_question;
  if (!state.rewritten) {
    std::optional<std::string> asked = asked_as(state, request, vocabulary);
    if (asked && *asked != request.question_text) payload.asked_as = std::move(asked);
  }
  // Taken before the payload is filled, so the mark covers the attempts but not the gathering of
  // evidence and related questions.
  const std::int64_t t5 = micros_since(request.session_start, request.now());

  const AnswerAttempt& best = state.best;
  // From here on the reference and this span look into the state, so the best attempt must not be
  // replaced any more.
  const std::span<const PassageHit> main = main_passages(best);
  std::vector<PassageHit> synced;
  for (const PassageHit& passage : main)
    if (passage.origin == "synced_bundle") {
      synced.push_back(passage);
      payload.retrieved_titles.push_back(passage.relative_path);
    }
  payload.candidate_keyterms = passage_key_terms(synced);
  const std::vector<std::string> repair_terms = passage_key_terms(main);
  const double top_score = main.empty() ? 0.0 : main.front().score;

  // Only the first three main passages decide; a granted passage in fourth place does not make the
  // material cloud readable. With no main passages this is false, so a card alone can still take
  // the local path.
  const bool cloud_material = std::ranges::any_of(main.first(std::min<std::size_t>(main.size(), 3)), cloud_readable);
  const bool shows_local_card = best.card && !cloud_material && !best.flags.closest_only && !best.flags.not_confident;
  payload.answer_path = shows_local_card ? AnswerPath::KeptLocalOnly : best.flags.answer_path;
  // The repair gate is also skipped when the attempt itself chose the local path, leaving
  // needs_repair at its default.
  if (payload.answer_path != AnswerPath::KeptLocalOnly) {
    const core_algo::RepairGateFlags flags =
        core_algo::repair_gate_flags(best.normalized_question, repair_terms, top_score);
    payload.needs_repair = flags.mentions_sound_alike || flags.low_retrieval_score;
  }
  if (best.answer_present) {
    payload.retrieval_confidence_marginal =
        best.flags.low_sufficiency ||
        core_algo::local_answer_confidence(best.normalized_question, {.high = 0.66, .low = 0.35}, best.score) !=
            core_algo::LocalAnswerConfidence::Strong;
    payload.retrieval_confidence = best.score;
  } else {
    // Without an answer the front passage's score stands in, against a limit of about 0.0328. An
    // empty main list scores 0.0 and is therefore marginal, and retrieval_confidence is left
    // unset.
    payload.retrieval_confidence_marginal = top_score < 2.0 / 61.0;
  }

  payload.evidence = collect_evidence_passages(best.passages, best.passages.size(), best.main_count, best,
                                               best.normalized_question);
  payload.match_bands = records::match_bands_from(best.match_bands);
  payload.related_questions = related_questions_for_card(best.passages, best.passages.size(), best.normalized_question);
  payload.reasoning_heavy = core_algo::is_reasoning_heavy(best.normalized_question);
  payload.instant_card = best.card;
  payload.closest_only = best.card && best.flags.closest_only;
  // The context's keys are fixed, so a passage judged not relevant (one the
  // heading or comparison path kept from closest-only) is told by the flag
  // a private session reads: there, as for a typed question, it is no answer.
  payload.closest_only_in_private = best.card && (best.flags.not_confident || !best.flags.relevant);
  payload.latency_marks = {.t2_final = request.t2_final,
                           .t3_cascade_resolved = request.t3_cascade_resolved,
                           .t3_trigger_resolved = request.t3_trigger_resolved,
                           .t4_retrieval_started = t4,
                           .t5_retrieval_and_route_done = t5};
  return payload;
}

}  // namespace bv::live
