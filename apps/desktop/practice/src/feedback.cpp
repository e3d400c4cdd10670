/*
 * Checks an answer to a practice question against the user's notes and stores the attempt. A
 * heading question takes its checklist from the section under that heading; any other origin
 * searches for passages and takes it from the card composed over them. Both paths end in
 * measure_practice_coverage, which embeds checklist, answer and source sentences and sorts the
 * result into covered, not mentioned and not in notes. The models arrive as callables, so the same
 * steps run over the retrieval state or over functions the caller supplies. One PracticeTimings
 * passes by reference through the stages, each adding its own milliseconds.
 */
#include "practice/feedback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <variant>

#include "base/diagnostics.hpp"
#include "base/utf8.hpp"
#include "core-algo/checks/score_blend.hpp"
#include "core-algo/instant/instant_answer.hpp"
#include "core-algo/policy/live/heard_terms.hpp"
#include "core-algo/quiz/answer_coverage.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "core-algo/text/language.hpp"
#include "live/live_answer.hpp"
#include "local-retrieval/store/listings.hpp"
#include "practice_internal.hpp"
#include "retrieval/passages.hpp"
#include "steps/answer.hpp"
#include "steps/practice.hpp"

namespace bv::practice {

namespace {

using records::PassageHit;
using records::PracticeFeedback;

// The practice form looks for a session-file card among the first two passages.
constexpr std::size_t kSessionFileWindow = 2;

// Takes digits from the lowest up and reverses them at the end: 120 is pushed as 0, 2, 1. Zero
// returns early because the loop would leave an empty string.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::ranges::reverse(digits);
  return digits;
}

// The section of a heading question read under the local index lock.
struct HeadingMaterial {
  // Unset when the question lacks a topic, source or path, or when heading_section_text finds
  // nothing; source is then unset too.
  std::optional<std::string> section;
  std::optional<records::FeedbackSource> source;
};

// Holds the index lock until it returns and calls no model meanwhile, so heading_feedback embeds
// with the lock already released. A section that cannot be found is an empty material, not an
// error; only a failed lock or store read fails.
Result<HeadingMaterial> read_heading_section(RetrievalState& state, const records::PracticeQuestionDto& q) {
  auto index = retrieval::lock_part(state.local_index);
  if (!index) return fail(index.error());
  HeadingMaterial material;
  if (!q.topic || !q.source_id || !q.relative_path) return material;
  auto rows = local_retrieval::store_file_chunks(**index, *q.source_id, *q.relative_path, kSectionChunks);
  if (!rows) return fail(retrieval::store_error_text(rows.error()));
  std::vector<core_algo::PracticeChunk> chunks;
  chunks.reserve(rows->size());
  for (const auto& row : *rows) chunks.push_back({row.text, row.context_header, row.is_code});
  material.section = core_algo::heading_section_text(chunks, *q.topic);
  if (!material.section) return material;
  records::FeedbackSource source;
  source.source_id = *q.source_id;
  source.relative_path = *q.relative_path;
  source.context_header = *q.topic;
  // The first chunk whose header contains the topic lends its whole header to the source. With
  // topic "Setup" and headers "Intro" and "Guide > Setup", the source shows "Guide > Setup"; with
  // no such header the bare topic stays.
  for (const auto& row : *rows) {
    if (row.context_header.find(*q.topic) != std::string::npos) {
      source.context_header = row.context_header;
      break;
    }
  }
  // heading_section_text found a section, so there was a first chunk.
  source.kept_local = rows->front().origin != "synced_bundle";
  material.source = std::move(source);
  return material;
}

// The section serves twice: it yields the checklist, and it is the only material the answer is
// compared with. A missing section, or one that gives no checklist, ends as no-answer feedback
// before any embedding is asked for.
Result<PracticeFeedback> heading_feedback(RetrievalState& state, const PracticeModels& models,
                                          const records::PracticeFeedbackArgs& args, PracticeTimings& timings) {
  const records::PracticeQuestionDto& q = args.question;
  detail::StageTimer timer;
  auto material = read_heading_section(state, q);
  // Added before the error check, so a failed read still shows its time in the line.
  timer.add_to(timings.t1);
  if (!material) return fail(material.error());
  std::vector<std::string> texts;
  if (material->section) texts.push_back(*material->section);
  const std::string answer = repair_spoken_answer(args.answer, texts, args.spoken.value_or(false));
  if (!material->section) return no_answer_feedback();
  const std::vector<std::string> checklist = core_algo::coverage_checklist(*material->section, "");
  if (checklist.empty()) return no_answer_feedback();
  auto measured = measure_practice_coverage(models, q.text, checklist, answer, texts, timings);
  if (!measured) return measured;
  // Set here because measure_practice_coverage knows only texts and leaves the source unset.
  measured->source = std::move(material->source);
  return measured;
}

// Searches with the question's text, not the answer, so what the user said cannot steer which
// notes it is checked against. hits reports the passages left after the source filter, not the
// number the search returned.
Result<PracticeFeedback> passage_feedback(const PracticeModels& models, const records::PracticeFeedbackArgs& args,
                                          PracticeTimings& timings, std::size_t& hits) {
  // The search callable takes no source, so a question tied to one source is searched with its own
  // count and narrowed afterwards by passages_of_source.
  const std::uint32_t k = args.source_id ? kSourceFeedbackSearch : kFeedbackSearch;
  detail::StageTimer timer;
  auto found = models.search(args.question.text, k);
  timer.add_to(timings.t1);
  if (!found) return fail(found.error());
  std::optional<std::string_view> source;
  if (args.source_id) source = *args.source_id;
  std::vector<PassageHit> passages = steps::passages_of_source(std::move(*found), source);
  hits = passages.size();
  std::vector<std::string> texts;
  texts.reserve(passages.size());
  for (const PassageHit& p : passages) texts.push_back(p.text);
  const std::string answer = repair_spoken_answer(args.answer, texts, args.spoken.value_or(false));
  return practice_coverage(models, timings, passages, args.question.text, answer);
}

// The card the live best-passage answer composes, with its withheld flag.
live::ComposedCard compose_practice_card(const PracticeModels& models, PracticeTimings& timings,
                                         std::span<const PassageHit> passages, std::string_view question) {
  const std::vector<std::string> keys = steps::passage_path_keys(passages);
  const auto views = steps::passage_summaries(passages, keys, 0, passages.size());
  // build_instant_answer calls back into this for its scores, so t2 and t3 grow during that call.
  // It holds models and timings by reference and must not be kept beyond this function.
  const core_algo::SentenceScorer scorer = [&](std::string_view q, std::span<const std::string> sentences) {
    return score_sentences_practice(models, timings, q, sentences);
  };
  const core_algo::InstantAnswerOutcome outcome =
      core_algo::build_instant_answer(question, views, passages.size(), false, scorer);
  live::ComposedCard composed;
  bool confident = false;
  // A failed build may still carry a fallback answer, which becomes a card with confident left
  // false. Without a fallback the card stays empty unless session_file_passages supplies one.
  if (const auto* failure = std::get_if<core_algo::InstantAnswerFailure>(&outcome)) {
    // The builder's message names a model or a count, never the user's text.
    if (diagnostics_enabled()) {
      const std::string line = fmt::format("[LA-03] {}\n", failure->message);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (failure->fallback) composed.card = live::answer_evidence_entries(passages, *failure->fallback, question);
  } else if (const auto* answer = std::get_if<core_algo::InstantAnswer>(&outcome)) {
    composed.card = live::answer_evidence_entries(passages, answer->answer, question);
    // Shown unless the showing test fails; its last step (confident) is not asked.
    composed.withheld = live::answer_flags(*answer).closest_only;
    confident = answer->is_confident();
  }
  return live::session_file_passages(std::move(composed), confident, passages, passages.size(), kSessionFileWindow,
                                     question);
}

}  // namespace

namespace detail {

std::string_view outcome_of(const Result<PracticeFeedback>& result) {
  if (!result) return "error";
  return result->no_answer ? "no_answer" : "checked";
}

void write_practice_line(std::string_view name, const PracticeTimings& t, std::uint64_t total_ms, std::size_t hits,
                         std::string_view outcome) {
  // Returns before any formatting, so a run without diagnostics does no work for the line.
  if (!diagnostics_enabled()) return;
  const std::string fields =
      fmt::format("{} t1={} t2={} t3={} t4={} t5={} total_ms={} hits={} n={} outcome={}", name, decimal(t.t1),
                  decimal(t.t2), decimal(t.t3), decimal(t.t4), decimal(t.t5), total_ms, hits, t.n, outcome);
  const std::string line = fmt::format("[PR-01] {}\n", fields);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace detail

// The lists stay empty; the flag alone tells this apart from an answer that covered nothing, and
// outcome_of reads it for the diagnostics line.
PracticeFeedback no_answer_feedback() {
  PracticeFeedback feedback;
  feedback.no_answer = true;
  return feedback;
}

// Each callable keeps a reference to state and its own copy of app, so the returned models must
// not outlive state.
PracticeModels retrieval_models(RetrievalState& state, const AppHandle& app) {
  PracticeModels models;
  models.search = [&state, app](std::string_view query, std::uint32_t k) {
    return retrieval::retrieve_passages(state, app, query, k, true);
  };
  models.rerank = [&state, app](std::string_view query, std::span<const std::string> texts) {
    return retrieval::rerank_passages(state, app, query, texts, false);
  };
  models.check = [&state, app](std::string_view query, std::span<const std::string> texts) {
    return retrieval::check_answers(state, app, query, texts);
  };
  models.embed = [&state, app](std::span<const std::string> texts) -> Result<std::vector<std::vector<float>>> {
    // The embedder is looked up on each call, so a missing one fails the embedding step and not
    // the building of the models.
    auto embedder = retrieval::embedder_here_or_missing(state, app);
    if (!embedder) return fail(embedder.error());
    // The views point into the caller's strings, which stay in place for the whole of embed_batch.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto vectors = (*embedder)->embed_batch(views);
    if (!vectors) return fail(vectors.error().text());
    return std::move(*vectors);
  };
  return models;
}

// Hands the record check the id function as a callable, so the check can work out an id from the
// trimmed question text itself.
Result<void> validate_practice_question(const records::PracticeQuestionDto& question) {
  return records::check_practice_question(question,
                                          [](std::string_view trimmed) { return core_algo::asked_question_id(trimmed); });
}

// Replaces misheard terms in a dictated answer, using the material as context for the vocabulary
// match. The answer comes back unchanged when it was typed, when there is no vocabulary, or when
// it looks non-English.
std::string repair_spoken_answer(std::string_view answer, std::span<const std::string> material, bool spoken) {
  if (!spoken) return std::string(answer);
  const core_algo::VocabularySet* vocabulary = retrieval::heard_term_vocabulary();
  if (vocabulary == nullptr || vocabulary->empty()) return std::string(answer);
  if (core_algo::text_looks_non_english(answer)) return std::string(answer);
  std::vector<std::string_view> views(material.begin(), material.end());
  const auto replacements = core_algo::match_heard_terms(answer, views, *vocabulary);
  return core_algo::apply_heard_terms(answer, replacements);
}

Result<std::vector<double>> score_sentences_practice(const PracticeModels& models, PracticeTimings& timings,
                                                     std::string_view question,
                                                     std::span<const std::string> sentences) {
  // The live card's two stages, each timed into its own figure.
  auto timed = [](const auto& stage, unsigned __int128& figure) {
    // The wrapper refers to the stage and its figure without copying them, so it is only good
    // while models and timings live; here it is used up within the return statement. The time is
    // added whether or not the stage succeeded.
    return [&stage, &figure](std::string_view q, std::span<const std::string> texts) {
      detail::StageTimer timer;
      auto scores = stage(q, texts);
      timer.add_to(figure);
      return scores;
    };
  };
  return live::two_stage_scores(timed(models.rerank, timings.t2), timed(models.check, timings.t3), question,
                                sentences);
}

// Embeds three lists in one run and hands answer_coverage matching slices of the vectors. Callers
// pass a checklist that is not empty. A failed or miscounted batch fails the whole measurement, so
// no partial coverage is ever returned.
Result<PracticeFeedback> measure_practice_coverage(const PracticeModels& models, std::string_view question,
                                                   std::span<const std::string> checklist, std::string_view answer,
                                                   std::span<const std::string> material, PracticeTimings& timings) {
  const std::vector<std::string> answer_sentences = core_algo::split_answer_sentences(answer);
  // The checklist opens the source list, so every point the answer is asked for also counts as
  // something the notes say. Sentences of the material follow, skipping exact repeats of what is
  // already listed.
  std::vector<std::string> source(checklist.begin(), checklist.end());
  for (const std::string& text : material) {
    for (std::string& sentence : steps::keep_substantive_lines(core_algo::source_sentences(text))) {
      if (std::ranges::find(source, sentence) == source.end()) source.push_back(std::move(sentence));
    }
  }

  // The order checklist, answer, source is what the slices below rely on. Checklist points are
  // embedded twice, once as the checklist and once at the head of source.
  std::vector<std::string> texts(checklist.begin(), checklist.end());
  texts.insert(texts.end(), answer_sentences.begin(), answer_sentences.end());
  texts.insert(texts.end(), source.begin(), source.end());
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  // The last batch takes what is left: with a batch size of 32, 70 texts would go as 32, 32 and 6.
  for (std::size_t start = 0; start < texts.size(); start += kEmbedBatch) {
    const std::span<const std::string> batch =
        std::span<const std::string>(texts).subspan(start, std::min(kEmbedBatch, texts.size() - start));
    // Counted before the call, so n includes the texts of a batch that then fails.
    timings.n += batch.size();
    detail::StageTimer timer;
    auto embedded = models.embed(batch);
    timer.add_to(timings.t4);
    if (!embedded) return fail(embedded.error());
    // A batch short of (or beyond) its texts would shift every later vector.
    if (embedded->size() != batch.size()) return fail(std::string(kShortVectorsText));
    std::ranges::move(*embedded, std::back_inserter(vectors));
  }

  // The vectors are cut by the same sizes the texts were joined with. With 4 checklist points, 3
  // answer sentences and 10 source sentences there are 17 vectors: the checklist has 0 to 3, the
  // answer 4 to 6, the source 7 to 16.
  const std::span<const std::vector<float>> all(vectors);
  core_algo::CoverageInput input;
  input.question = question;
  input.checklist = checklist;
  input.checklist_embeddings = all.first(checklist.size());
  input.answer_sentences = answer_sentences;
  input.answer_embeddings = all.subspan(checklist.size(), answer_sentences.size());
  input.source_sentences = source;
  input.source_embeddings = all.subspan(checklist.size() + answer_sentences.size());
  input.source_texts = material;
  const core_algo::CoverageResult result = core_algo::answer_coverage(input);

  PracticeFeedback feedback;
  // The first two index lists point into the checklist, the third into the answer's sentences, so
  // each must be read back from its own list.
  for (std::size_t i : result.covered) feedback.covered.push_back(checklist[i]);
  for (std::size_t i : result.missed) feedback.not_mentioned.push_back(checklist[i]);
  for (std::size_t i : result.not_in_notes) feedback.not_in_notes.push_back(answer_sentences[i]);
  feedback.coverage = result.coverage;
  return feedback;
}

// Shared by indexed passages and session files. No passages, no card, a withheld card or an empty
// checklist all give no-answer feedback, which is a success and not an error.
Result<PracticeFeedback> practice_coverage(const PracticeModels& models, PracticeTimings& timings,
                                           std::span<const PassageHit> passages, std::string_view question,
                                           std::string_view answer) {
  if (passages.empty()) return no_answer_feedback();
  const live::ComposedCard composed = compose_practice_card(models, timings, passages, question);
  if (!composed.card || composed.withheld) return no_answer_feedback();
  const records::InstantCard& card = *composed.card;
  // The answer is what the card says: the rest of its passage (all of a small
  // file) is about other things, and an answer that says all the card says
  // is complete. A card too short to check goes by its passage.
  std::vector<std::string> checklist = core_algo::coverage_checklist(card.text, "");
  if (checklist.empty()) checklist = core_algo::coverage_checklist(card.passage, card.text);
  if (checklist.empty()) return no_answer_feedback();

  std::vector<std::string> material{card.passage};
  // Compared without outer white space, so the card's own passage is not added a second time when
  // it differs only there.
  const std::string_view card_text = trim_unicode_white_space(card.passage);
  // At most the first three passages widen the material; the min keeps first within bounds when
  // there are fewer. They can back up what the answer says but add nothing to the checklist.
  for (const PassageHit& p : passages.first(std::min<std::size_t>(3, passages.size()))) {
    if (trim_unicode_white_space(p.text) != card_text) material.push_back(p.text);
  }
  auto measured = measure_practice_coverage(models, question, checklist, answer, material, timings);
  if (!measured) return measured;
  // The source names the card's passage alone, even when other passages served as material.
  measured->source = records::FeedbackSource{card.source_id, card.relative_path, card.context_header, card.page,
                                             card.kept_local};
  return measured;
}

// Both checks run before any lock, search or model call, so a rejected question or answer stores
// nothing and writes no line. hits stays 0 for a heading question, which makes no search.
Result<PracticeFeedback> record_practice_feedback(RetrievalState& state, const PracticeModels& models,
                                                  private_stores::PrivateSessionsDb& sessions,
                                                  const records::PracticeFeedbackArgs& args,
                                                  PracticeTimings* timings_out) {
  if (auto ok = validate_practice_question(args.question); !ok) return fail(ok.error());
  if (auto ok = records::check_practice_answer(args.answer); !ok) return fail(ok.error());
  detail::StageTimer overall;
  PracticeTimings timings;
  std::size_t hits = 0;
  Result<PracticeFeedback> result = args.question.origin == "heading"
                                        ? heading_feedback(state, models, args, timings)
                                        : passage_feedback(models, args, timings, hits);
  // Only a successful result is stored, and that includes no-answer feedback, which
  // keep_offered_question later goes by. The insert's result replaces the feedback, so a failed
  // insert turns the whole call into an error.
  if (result) result = private_stores::insert_practice_attempt(sessions, args.question, *result, timings.t5);
  // Written after the insert, so the outcome and the total take storing into account.
  detail::write_practice_line("practice_feedback", timings, overall.elapsed_ms(), hits, detail::outcome_of(result));
  if (timings_out != nullptr) *timings_out = timings;
  return result;
}

Result<PracticeFeedback> record_practice_feedback(const AppHandle& app, RetrievalState& state,
                                                  private_stores::PrivateSessionsDb& sessions,
                                                  const records::PracticeFeedbackArgs& args,
                                                  PracticeTimings* timings) {
  return record_practice_feedback(state, retrieval_models(state, app), sessions, args, timings);
}

}  // namespace bv::practice
