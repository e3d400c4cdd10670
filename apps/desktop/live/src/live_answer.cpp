/*
 * Turns a heard question into an answer attempt: it retrieves passages, scores their sentences,
 * and builds a card with flags that say how well the answer is supported. assemble_answer() runs
 * the main search, normalizes the question against the texts found, adds passages from heading
 * searches and hands over to answer_from_passages(). There the scorers feed the answer builder,
 * and a session file may replace or fill out the card. Main passages stay in front of the extra
 * ones, because main_count is what separates them. Search and scorers are callables, so live and
 * local callers can share the same steps.
 */
#include "live/live_answer.hpp"

#include "diagnostics_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "core-algo/checks/other_subjects.hpp"
#include "core-algo/checks/score_blend.hpp"
#include "core-algo/extract/answer_names.hpp"
#include "core-algo/instant/bridge_terms.hpp"
#include "core-algo/instant/confidence_calibration.hpp"
#include "core-algo/instant/preference_rules.hpp"
#include "core-algo/policy/questions/heard_question.hpp"
#include "core-algo/quiz/related_questions.hpp"
#include "core-algo/text/language.hpp"
#include "local-retrieval/session_docs/words.hpp"
#include "steps/answer.hpp"

namespace bv::live {

namespace {

using records::InstantCard;
using records::PassageHit;

// How many leading passages session_file_passages() may look through for a replacement card from a
// session file.
constexpr std::size_t kSessionFileWindow = 3;
constexpr std::string_view kSessionFileOrigin = "session_file";

using detail::diagnostics_line;

std::string rerank_error_text(const inference::RerankError& error) { return error.text(); }

// Scores one sentence per model call, so result i belongs to sentence i. The first error ends the
// loop and discards the scores already made.
Result<std::vector<double>> pair_scores(const inference::PairModel& model, std::string_view question,
                                        std::span<const std::string> sentences) {
  std::vector<double> scores;
  scores.reserve(sentences.size());
  for (const std::string& s : sentences) {
    auto score = model.score(question, s);
    if (!score) return fail(rerank_error_text(score.error()));
    scores.push_back(*score);
  }
  return scores;
}

Result<std::vector<double>> standard_scores(RetrievalState& state, const AppHandle& app, std::string_view question,
                                            std::span<const std::string> sentences) {
  // The reranker is the first stage and the answer check the second; combining their results is
  // left to two_stage_scores().
  return two_stage_scores(
      [&](std::string_view q, std::span<const std::string> texts) {
        return retrieval::rerank_passages(state, app, q, texts, false);
      },
      [&](std::string_view q, std::span<const std::string> texts) {
        return retrieval::check_answers(state, app, q, texts);
      },
      question, sentences);
}

Result<std::vector<double>> multilingual_scores(const inference::PairModel& model, std::string_view question,
                                                std::span<const std::string> sentences) {
  // One pair model serves both stages here, so no retrieval state is needed.
  auto stage = [&](std::string_view q, std::span<const std::string> texts) { return pair_scores(model, q, texts); };
  return two_stage_scores(stage, stage, question, sentences);
}

SentenceScorers scorers_with(core_algo::SentenceScorer standard, MultilingualModelGetter multilingual) {
  SentenceScorers scorers;
  scorers.standard = std::move(standard);
  // The getter runs when a multilingual scorer is asked for, not when this bundle is built. A
  // missing getter, an empty result and a null handle give nullopt, and answer_from_passages()
  // then uses the standard scorer.
  scorers.multilingual = [getter = std::move(multilingual)]() -> std::optional<core_algo::SentenceScorer> {
    if (!getter) return std::nullopt;
    std::optional<retrieval::PairModelHandle> model = getter();
    if (!model || !*model) return std::nullopt;
    // The scorer holds its own copy of the handle, since the local one goes out of scope here.
    return core_algo::SentenceScorer(
        [handle = *model](std::string_view q, std::span<const std::string> texts) {
          return multilingual_scores(*handle, q, texts);
        });
  };
  return scorers;
}

// Guards indexes chosen by the answer code: one outside the first count passages panics instead of
// reading out of bounds. The count is clamped first, so it may exceed the span.
const PassageHit& checked_passage(std::span<const PassageHit> passages, std::size_t count, std::size_t index) {
  count = std::min(count, passages.size());
  if (index >= count) panic(fmt::format("instant answer chose passage {} of {}", index, count));
  return passages[index];
}

// The views point into the passages' strings, so they stay valid just as long as those strings are
// unchanged.
std::vector<std::string_view> texts_of(std::span<const PassageHit> passages) {
  std::vector<std::string_view> texts;
  texts.reserve(passages.size());
  for (const PassageHit& p : passages) texts.push_back(p.text);
  return texts;
}

bool contains_chunk(std::span<const PassageHit> passages, std::string_view chunk_id) {
  return std::ranges::any_of(passages, [&](const PassageHit& p) { return p.chunk_id == chunk_id; });
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace

// The state is captured by reference and must outlive the returned search; app is copied.
PassageSearch retrieval_search(RetrievalState& state, const AppHandle& app) {
  return [&state, app](std::string_view query, std::uint32_t k) {
    return retrieval::retrieve_passages(state, app, query, k, true);
  };
}

// Looks the vector up by model and exact text, and calls embed on a miss. The model pointer serves
// as an identity and isn't dereferenced; the same text under another model is embedded anew.
Result<std::vector<float>> SessionEmbeddings::embed(const void* model, std::string_view text,
                                                    const QuestionEmbedFn& embed) {
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.model == model && e.text == text) return e.vector;
    }
  }
  // Made outside the lock: another thread's embedding need not wait for it.
  auto made = embed(text);
  // Failures aren't stored, so the next call for this text tries again.
  if (!made) return made;
  std::lock_guard lock(mutex_);
  // Another thread may have stored the same text meanwhile. Lookup then returns the first match,
  // and the duplicate merely takes up a place.
  entries_.push_back(Entry{model, std::string(text), *made});
  // Drops the entry stored longest ago; a lookup doesn't renew an entry's place.
  if (entries_.size() > KEEP) entries_.pop_front();
  return made;
}

std::size_t SessionEmbeddings::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PassageSearch retrieval_search(RetrievalState& state, const AppHandle& app,
                               std::shared_ptr<SessionEmbeddings> embeddings) {
  if (!embeddings) return retrieval_search(state, app);
  return [&state, app, embeddings = std::move(embeddings)](std::string_view query,
                                                           std::uint32_t k) -> Result<std::vector<PassageHit>> {
    // A question never waits on the embedder's download: without it the
    // keyword arms answer alone while it downloads beside the session.
    auto embedder = retrieval::embedder_here(state, app);
    if (!embedder) return fail(embedder.error());
    // A missing embedder isn't an error: an empty vector goes in place of the query's embedding. A
    // failed load or a failed embedding does return an error.
    if (!*embedder) return retrieval::retrieve_passages_for_vector(state, app, query, {}, k, true);
    const inference::Embedder& model = ***embedder;
    auto vector = embeddings->embed(&model, query, [&model](std::string_view text) -> Result<std::vector<float>> {
      auto made = model.embed(text);
      if (!made) return fail(made.error().text());
      return std::move(*made);
    });
    if (!vector) return fail(vector.error());
    return retrieval::retrieve_passages_for_vector(state, app, query, *vector, k, true);
  };
}

// The flags are worked out separately and may seem to disagree: an answer from an older version
// can be relevant and still be closest_only, because relevant checks fewer gates.
AnswerFlags answer_flags(const core_algo::InstantAnswer& a) {
  const bool no_mismatch = !a.subject_mismatch;
  // Written as negated >= so that a NaN score fails every threshold.
  const bool sufficient = !a.requires_strong_best_score || a.sufficiency_features.score_logit >= kRequiredSufficiency;
  const bool gates_pass = no_mismatch && a.question_script_supported && sufficient && a.single_question &&
                          !a.older_version;
  // Comparison pairs and heading answers need not reach kRelevantAnswerScore, but they still have
  // to pass the gates.
  const bool path = a.comparison_pair || a.heading_answer;
  const steps::AnswerMismatch mismatch = steps::answer_mismatch(a);

  AnswerFlags f;
  f.closest_only = !(gates_pass && (a.local_sufficiency >= kRelevantAnswerScore || path));
  f.not_confident = !a.is_confident();
  f.has_mismatch = mismatch.found;
  f.soft_mismatch = mismatch.tolerated;
  f.relevant = no_mismatch && a.question_script_supported && a.local_sufficiency >= kRelevantAnswerScore;
  f.low_sufficiency = !sufficient;
  // Negated so that a NaN margin counts as weak support; a margin exactly at kWeakSupport does
  // too.
  f.weak_support = !(a.margin > kWeakSupport);
  f.answer_path = (a.answer.leading_part || a.needs_refinement) ? records::AnswerPath::InstantThenRefine
                                                                : records::AnswerPath::InstantOnly;
  return f;
}

// ---- scorers --------------------------------------------------------------------

Result<std::vector<double>> score_sentences_live(const AppHandle& app, std::string_view question,
                                                 std::span<const std::string> sentences) {
  // Fetches the retrieval state from the app on each call, where score_sentences_local() takes it
  // from its caller.
  return standard_scores(app.state().state<RetrievalState>(), app, question, sentences);
}

Result<std::vector<double>> score_sentences_local(RetrievalState& state, const AppHandle& app,
                                                  std::string_view question, std::span<const std::string> sentences) {
  return standard_scores(state, app, question, sentences);
}

Result<std::vector<double>> score_sentences_multilingual_live(const inference::PairModel& model,
                                                              std::string_view question,
                                                              std::span<const std::string> sentences) {
  return multilingual_scores(model, question, sentences);
}

Result<std::vector<double>> score_sentences_multilingual_local(const inference::PairModel& model,
                                                               std::string_view question,
                                                               std::span<const std::string> sentences) {
  return multilingual_scores(model, question, sentences);
}

SentenceScorers live_scorers(const AppHandle& app, MultilingualModelGetter multilingual) {
  return scorers_with(
      [app](std::string_view q, std::span<const std::string> texts) { return score_sentences_live(app, q, texts); },
      std::move(multilingual));
}

// The standard scorer keeps a reference to the state, so the state must outlive the returned
// scorers.
SentenceScorers local_scorers(RetrievalState& state, const AppHandle& app, MultilingualModelGetter multilingual) {
  return scorers_with(
      [&state, app](std::string_view q, std::span<const std::string> texts) {
        return score_sentences_local(state, app, q, texts);
      },
      std::move(multilingual));
}

MultilingualModelGetter multilingual_model_of(RetrievalState& state, const AppHandle& app) {
  // The load happens when the getter is called, which answer_from_passages() does just for
  // questions that look non-English.
  return [&state, app] { return retrieval::load_multilingual_pair_model(state, app); };
}

// ---- cards ----------------------------------------------------------------------

InstantCard card_from_passage(const PassageHit& passage, std::string_view answer_text) {
  InstantCard card;
  card.chunk_id = passage.chunk_id;
  card.context_header = passage.context_header;
  card.relative_path = passage.relative_path;
  card.source_id = passage.source_id;
  card.text = std::string(answer_text);
  card.passage = trimmed(passage.text);
  // An answer not found whole in this passage may run on into the next one, so the next text is
  // added to show the answer in its context.
  if (passage.next && passage.text.find(answer_text) == std::string::npos)
    card.passage = fmt::format("{}\n\n{}", card.passage, trim_unicode_white_space(*passage.next));
  // Everything except a synced bundle counts as local, so an unfamiliar origin is kept local too.
  card.kept_local = passage.origin != "synced_bundle";
  // Cloud reading needs both a local folder origin and a non-empty grant id; otherwise these card
  // fields keep their defaults.
  if (passage.origin == "local_folder" && passage.cloud_read_grant_id && !passage.cloud_read_grant_id->empty()) {
    card.cloud_read = true;
    card.cloud_read_grant_id = passage.cloud_read_grant_id;
  }
  card.page = passage.page;
  card.code = passage.code;
  card.read_with_cloud = passage.read_with_cloud;
  return card;
}

// Builds the main card, then a bridge card when the answer has a leading part. The views must
// describe the same passages in the same order, since one index is used for both and the result of
// is_older_version() is looked up in passages.
InstantCard build_answer_card(std::span<const PassageHit> passages, std::size_t count,
                              std::span<const core_algo::InstantAnswerPassage> views, std::string_view question,
                              const core_algo::AnswerText& parts) {
  InstantCard card = card_from_passage(checked_passage(passages, count, parts.passage_index), parts.text);
  if (parts.leading_part) {
    const core_algo::AnswerText& bridge = *parts.leading_part;
    card.bridge = std::make_shared<const InstantCard>(
        card_from_passage(checked_passage(passages, count, bridge.passage_index), bridge.text));
  }
  // The result is the index of the passage found to be newer, so older_version holds that
  // passage's path.
  if (auto newer = core_algo::is_older_version(views, views.size(), question, parts.passage_index))
    card.older_version = checked_passage(passages, count, *newer).relative_path;
  return card;
}

InstantCard answer_evidence_entries(std::span<const PassageHit> passages, const core_algo::AnswerText& parts,
                                    std::string_view question) {
  const std::vector<std::string> keys = steps::passage_path_keys(passages);
  const auto views = steps::passage_summaries(passages, keys, 0, passages.size());
  return build_answer_card(passages, passages.size(), views, question, parts);
}

std::vector<records::EvidencePassage> collect_evidence_passages(std::span<const PassageHit> passages,
                                                                std::size_t count, std::size_t main_count,
                                                                const AnswerAttempt& attempt,
                                                                std::string_view question) {
  // The mismatch is rebuilt from the flags answer_flags() stored, so the evidence follows the
  // decision already made for the card.
  const steps::AnswerMismatch mismatch{attempt.flags.has_mismatch, attempt.flags.soft_mismatch};
  return steps::collect_evidence_passages(passages, count, main_count, attempt.card, mismatch, question);
}

std::vector<records::RelatedQuestion> related_questions_for_card(std::span<const PassageHit> passages,
                                                                 std::size_t count, std::string_view question) {
  // Clamped because first() requires a count within the span.
  passages = passages.first(std::min(count, passages.size()));
  std::vector<core_algo::RelatedPassage> items;
  items.reserve(passages.size());
  for (const PassageHit& p : passages)
    items.push_back({p.source_id, p.relative_path, p.text, p.context_header, p.code.has_value()});
  auto proposals = core_algo::related_questions(items, question, {}, std::nullopt);
  const auto ranked = core_algo::rank_related_questions(std::move(proposals), question);
  return steps::collect_related_questions(ranked, passages);
}

std::vector<std::pair<std::string, std::uint8_t>> passage_match_bands(
    std::span<const core_algo::PassageMatchFeatures> features, std::span<const PassageHit> passages) {
  std::vector<std::pair<std::string, std::uint8_t>> bands;
  // Features and passages are paired by position, so entries past the shorter list get no band.
  const std::size_t n = std::min(features.size(), passages.size());
  bands.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double confidence = core_algo::calibrate_answer_confidence(features[i]);
    // Band 0 is the strongest match and 2 the weakest: 0.82 gives 0, 0.55 gives 1 and 0.1 gives 2.
    // A NaN confidence fails both tests and gives 2.
    const std::uint8_t band = confidence >= 0.7 ? 0 : confidence >= 0.4 ? 1 : 2;
    bands.emplace_back(passages[i].chunk_id, band);
  }
  return bands;
}

// ---- session documents ---------------------------------------------------------

ComposedCard session_file_passages(ComposedCard composed, bool confident, std::span<const PassageHit> passages,
                                   std::size_t count, std::size_t window, std::string_view question) {
  passages = passages.first(std::min(count, passages.size()));
  // Without a card that can be shown with confidence, a session file may step in, but just for a
  // question that mentions_you() accepts. Otherwise the composed card is returned as it came.
  if (!composed.card || composed.withheld || !confident) {
    if (!local_retrieval::mentions_you(question)) return composed;
    // The first session file passage inside the window wins. With a window of 3, one at index 2
    // can be used and one at index 3 can't.
    for (const PassageHit& p : passages.first(std::min(window, passages.size()))) {
      if (p.origin != kSessionFileOrigin) continue;
      // The new card isn't withheld, and from_session_file tells the AnswerAttempt overload to
      // replace the score and flags.
      return ComposedCard{card_from_passage(p, steps::session_file_items(passages, p)), false, true};
    }
    return composed;
  }
  // A confident card keeps its other fields; its text is replaced when its chunk comes from a
  // session file.
  for (const PassageHit& p : passages) {
    if (p.chunk_id == composed.card->chunk_id && p.origin == kSessionFileOrigin) {
      composed.card->text = steps::session_file_items(passages, p);
      break;
    }
  }
  return composed;
}

AnswerAttempt session_file_passages(AnswerAttempt attempt, std::span<const PassageHit> passages,
                                    std::size_t main_count, std::string_view question) {
  // closest_only takes the part of withheld, so an answer that failed the gates can give way to a
  // session file. The card is moved out here and has to be moved back below even when nothing
  // changed.
  ComposedCard composed{std::move(attempt.card), attempt.flags.closest_only, false};
  composed = session_file_passages(std::move(composed), !attempt.flags.not_confident, passages, main_count,
                                   kSessionFileWindow, question);
  attempt.card = std::move(composed.card);
  if (composed.from_session_file) {
    attempt.answer_present = true;
    // The replacement card was not scored, so it gets a fixed score, and a fresh set of flags
    // takes the place of those describing the earlier answer.
    attempt.score = kConfidentAnswerScore;
    attempt.flags = AnswerFlags{.relevant = true, .answer_path = records::AnswerPath::KeptLocalOnly};
  }
  return attempt;
}

// ---- the attempt ---------------------------------------------------------------

std::vector<PassageHit> heading_search_passages(std::span<const PassageHit> passages, std::string_view question,
                                                const PassageSearch& search) {
  // Derives further queries from the question and the passages already found, then collects hits
  // that aren't present yet.
  const std::vector<std::string> keys = steps::passage_path_keys(passages);
  const auto views = steps::passage_summaries(passages, keys, 0, passages.size());
  const std::vector<std::string> headings =
      core_algo::answer_bridge_terms(views, question, core_algo::answer_name_phrases);
  std::vector<PassageHit> extra;
  for (const std::string& heading : headings) {
    auto found = search(heading, kHeadingSearchPassages);
    // A failed search ends the loop but keeps the hits gathered so far, so the answer can go on
    // with fewer passages.
    if (!found) {
      diagnostics_line("LA-01", found.error());
      break;
    }
    for (PassageHit& hit : *found) {
      // Checks the new hits as well, since two headings can return the same chunk.
      if (contains_chunk(passages, hit.chunk_id) || contains_chunk(extra, hit.chunk_id)) continue;
      extra.push_back(std::move(hit));
    }
  }
  return extra;
}

AnswerAttempt answer_from_passages(std::vector<PassageHit> passages, std::size_t main_count, std::string question,
                                   const SentenceScorers& scorers) {
  // main_count splits the vector: main results come first, extra ones after. A count beyond the
  // end is a caller's mistake and panics.
  if (main_count > passages.size())
    panic(fmt::format("main count {} beyond {} passages", main_count, passages.size()));
  AnswerAttempt attempt;
  attempt.main_count = main_count;

  std::optional<core_algo::SentenceScorer> multilingual;
  // The multilingual scorer is asked for only when the question looks non-English, as getting it
  // can mean loading a model.
  if (core_algo::sentence_looks_non_english(question) && scorers.multilingual) multilingual = scorers.multilingual();
  // This refers to the local optional or to the caller's scorers, so neither may go away before
  // the answer is built.
  const core_algo::SentenceScorer& scorer = multilingual ? *multilingual : scorers.standard;

  const std::vector<std::string> keys = steps::passage_path_keys(passages);
  const auto views = steps::passage_summaries(passages, keys, 0, passages.size());
  const core_algo::InstantAnswerOutcome outcome =
      core_algo::build_instant_answer(question, views, main_count, multilingual.has_value(), scorer);

  std::vector<double> scores;
  scores.reserve(passages.size());
  for (const PassageHit& p : passages) scores.push_back(p.score);
  const auto features = core_algo::passage_match_features(question, views, scores, outcome);
  // Bands are made before the outcome is told apart, so a failed answer can carry them too.
  attempt.match_bands = passage_match_bands(features, passages);

  if (const auto* failure = std::get_if<core_algo::InstantAnswerFailure>(&outcome)) {
    diagnostics_line("LA-03", failure->message);
    // The fallback gives a card to show, but answer_present, score and flags are left as they
    // were, which keeps it distinct from a real answer.
    if (failure->fallback)
      attempt.card = build_answer_card(passages, passages.size(), views, question, *failure->fallback);
  } else if (const auto* answer = std::get_if<core_algo::InstantAnswer>(&outcome)) {
    attempt.card = build_answer_card(passages, passages.size(), views, question, answer->answer);
    attempt.answer_present = true;
    attempt.score = answer->best_score;
    attempt.flags = answer_flags(*answer);
  }
  // Must come before the two moves below, because it reads both passages and question.
  attempt = session_file_passages(std::move(attempt), passages, main_count, question);
  attempt.passages = std::move(passages);
  attempt.normalized_question = std::move(question);
  return attempt;
}

Result<AnswerAttempt> assemble_answer(const PassageSearch& search, const SentenceScorers& scorers,
                                      std::string_view search_text, std::string_view question_text) {
  // search_text drives this search alone; question_text is what gets normalized and answered.
  auto main = search(search_text, kMainSearchPassages);
  if (!main) return fail(main.error());
  // These views look into the main results, so they are used up before the results are moved and
  // extended below.
  const std::vector<std::string_view> texts = texts_of(*main);
  std::optional<std::string> canonical;
  // Stays empty when the homophone step changed nothing, so canonical_question shows whether the
  // wording was altered.
  if (std::string c = core_algo::homophone_canonical_form(question_text, texts); c != question_text)
    canonical = std::move(c);
  std::string normalized = core_algo::normalize_heard_question(canonical ? *canonical : question_text, texts);

  std::vector<PassageHit> passages = std::move(*main);
  // Taken before the extra hits are appended, so it counts the main results alone.
  const std::size_t main_count = passages.size();
  std::vector<PassageHit> extra = heading_search_passages(passages, normalized, search);
  std::ranges::move(extra, std::back_inserter(passages));

  AnswerAttempt attempt = answer_from_passages(std::move(passages), main_count, std::move(normalized), scorers);
  attempt.canonical_question = std::move(canonical);
  return attempt;
}

Result<AnswerAttempt> assemble_live_answer(const LiveAnswerContext& context, std::string_view search_text,
                                           std::string_view question_text) {
  // This reference serves the search, while the live scorers fetch the state again on each call.
  // Without an embeddings cache in the context, retrieval_search() falls back to the plain search.
  RetrievalState& state = context.app.state().state<RetrievalState>();
  return assemble_answer(retrieval_search(state, context.app, context.embeddings),
                         live_scorers(context.app, context.multilingual),
                         search_text, question_text);
}

}  // namespace bv::live
