#pragma once
// One answer attempt from the user's material: the passages of a main search
// and of the searches for headings the question names, the instant answer
// over them with its two-stage sentence scorer, the flags read from it, the
// answer card, its evidence, match bands and related questions, and the card
// that session documents give a question about the listener. Everything runs
// on the caller's thread; the retrieval service locks its own parts.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core-algo/checks/score_blend.hpp"
#include "core-algo/instant/instant_answer.hpp"
#include "core-algo/instant/match_features.hpp"
#include "inference/pair_model.hpp"
#include "records/answer.hpp"
#include "records/enums.hpp"
#include "records/results.hpp"
#include "retrieval/passages.hpp"

namespace bv::live {

using retrieval::AppHandle;
using retrieval::RetrievalState;

// Passages the attempt reads for a query: (query, how many) to ranked passages.
using PassageSearch =
    std::function<Result<std::vector<records::PassageHit>>(std::string_view query, std::uint32_t k)>;

// The retrieval service's search with the code widening allowed.
PassageSearch retrieval_search(RetrievalState& state, const AppHandle& app);

// Embeds one text: its 384 floats, or the embedder's error text.
using QuestionEmbedFn = std::function<Result<std::vector<float>>(std::string_view)>;

// The last few embeddings a live session made, by model and text: the
// question the cascade embedded is not embedded again by the answer's search,
// nor the same text twice by the cascade. Shared by the session's threads.
class SessionEmbeddings {
 public:
  static constexpr std::size_t KEEP = 8;
  // The embedding `model` gives the text, made with embed when not held; a
  // failure is not kept.
  Result<std::vector<float>> embed(const void* model, std::string_view text, const QuestionEmbedFn& embed);
  std::size_t size();

 private:
  struct Entry {
    const void* model;
    std::string text;
    std::vector<float> vector;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;  // the newest last
};

// The same search embedding its query through the session's embeddings;
// without them, retrieval_search.
PassageSearch retrieval_search(RetrievalState& state, const AppHandle& app,
                               std::shared_ptr<SessionEmbeddings> embeddings);

// How many passages the main search asks for, and each heading search.
inline constexpr std::uint32_t kMainSearchPassages = 6;
inline constexpr std::uint32_t kHeadingSearchPassages = 2;

// Answer scores of the instant answer, read by the flags.
inline constexpr double kRelevantAnswerScore = 0.291692796502;
inline constexpr double kConfidentAnswerScore = 0.803826598972;
inline constexpr double kRequiredSufficiency = 0.4;
inline constexpr double kWeakSupport = 0.5;

struct AnswerFlags {
  bool closest_only = false;
  bool not_confident = false;
  bool has_mismatch = false;
  bool soft_mismatch = false;  // a mismatch that still lets the card's passage count as evidence
  bool relevant = false;
  bool low_sufficiency = false;
  bool weak_support = false;
  records::AnswerPath answer_path = records::AnswerPath::InstantOnly;

  bool operator==(const AnswerFlags&) const = default;
};

// What an attempt without an instant answer carries: all clear, and the
// cloud may refine.
inline constexpr AnswerFlags kNoAnswerFlags{.answer_path = records::AnswerPath::InstantThenRefine};

// The flags of one instant answer.
AnswerFlags answer_flags(const core_algo::InstantAnswer& answer);

struct AnswerAttempt {
  bool answer_present = false;
  double score = 0.0;  // the best sentence score, when an answer is present
  // (chunk id, band: 0 strong, 1 good, 2 weak), one per passage, passage order.
  std::vector<std::pair<std::string, std::uint8_t>> match_bands;
  std::optional<records::InstantCard> card;
  AnswerFlags flags = kNoAnswerFlags;
  std::vector<records::PassageHit> passages;  // the main search's, then the heading searches'
  std::string normalized_question;            // what the instant answer was built for
  std::optional<std::string> canonical_question;  // only when the homophone step changed the text
  std::size_t main_count = 0;
};

// ---- sentence scorers -------------------------------------------------------
// Each scores every candidate, then has the best four scored again by an
// answer check and blends the two. A first stage that gives another number
// of scores than candidates is handed on unchanged for the builder to refuse.

// Both stages of every scorer: `first` over all sentences, `check` over the
// best four, then the blend. Each stage is (question, texts) -> scores.
template <typename First, typename Check>
Result<std::vector<double>> two_stage_scores(const First& first, const Check& check, std::string_view question,
                                             std::span<const std::string> sentences) {
  auto scores = first(question, sentences);
  if (!scores) return scores;
  if (scores->size() != sentences.size()) return scores;
  const std::vector<std::size_t> indices = core_algo::top_score_indices(*scores);
  std::vector<std::string> picked;
  picked.reserve(indices.size());
  for (std::size_t i : indices) picked.push_back(sentences[i]);
  auto checked = check(question, std::span<const std::string>(picked));
  if (!checked) return fail(checked.error());
  return core_algo::blend_answer_check_scores(*scores, indices, *checked);
}

// The reranker and the answer check of the registered retrieval service.
Result<std::vector<double>> score_sentences_live(const AppHandle& app, std::string_view question,
                                                 std::span<const std::string> sentences);
// The same through a given retrieval service.
Result<std::vector<double>> score_sentences_local(RetrievalState& state, const AppHandle& app,
                                                  std::string_view question, std::span<const std::string> sentences);
// The multilingual pair model for both stages.
Result<std::vector<double>> score_sentences_multilingual_live(const inference::PairModel& model,
                                                              std::string_view question,
                                                              std::span<const std::string> sentences);
Result<std::vector<double>> score_sentences_multilingual_local(const inference::PairModel& model,
                                                               std::string_view question,
                                                               std::span<const std::string> sentences);

// The multilingual pair model when one is at hand.
using MultilingualModelGetter = std::function<std::optional<retrieval::PairModelHandle>()>;

// The scorers an attempt chooses from: the standard one, and the multilingual
// one when the question looks non-English and a model is at hand.
struct SentenceScorers {
  core_algo::SentenceScorer standard;
  std::function<std::optional<core_algo::SentenceScorer>()> multilingual;
};

// The live answer's scorers over the registered retrieval service.
SentenceScorers live_scorers(const AppHandle& app, MultilingualModelGetter multilingual);
// The best-passage answer's scorers over a given retrieval service.
SentenceScorers local_scorers(RetrievalState& state, const AppHandle& app, MultilingualModelGetter multilingual);
// The shared multilingual pair model of the retrieval service.
MultilingualModelGetter multilingual_model_of(RetrievalState& state, const AppHandle& app);

// ---- cards, evidence, bands, related questions ---------------------------------

// The card of one passage for an answer text (no bridge, no older version).
records::InstantCard card_from_passage(const records::PassageHit& passage, std::string_view answer_text);

// The card of the instant answer's chosen passage, with the card of its
// other part as the bridge and the path of a newer passage as the older
// version. A passage index outside the first `count` passages is a fault of
// the builder and panics.
records::InstantCard build_answer_card(std::span<const records::PassageHit> passages, std::size_t count,
                                       std::span<const core_algo::InstantAnswerPassage> views,
                                       std::string_view question, const core_algo::AnswerText& parts);

// The card for the passage an instant answer asks to show, over all passages.
records::InstantCard answer_evidence_entries(std::span<const records::PassageHit> passages,
                                             const core_algo::AnswerText& parts, std::string_view question);

// The evidence of an attempt: the main passages that may leave the machine,
// then the heading passages that hold the card or its bridge; never the
// card's own passage when its mismatch is not soft and the question does not
// open with an explanatory cue.
std::vector<records::EvidencePassage> collect_evidence_passages(std::span<const records::PassageHit> passages,
                                                                std::size_t count, std::size_t main_count,
                                                                const AnswerAttempt& attempt,
                                                                std::string_view question);

// At most five questions the passages answer, each allowed out by its passage.
std::vector<records::RelatedQuestion> related_questions_for_card(std::span<const records::PassageHit> passages,
                                                                 std::size_t count, std::string_view question);

// Each feature record graded by its calibrated confidence (band 0 from 0.7,
// 1 from 0.4, else 2) beside its passage's chunk id, up to the shorter list.
std::vector<std::pair<std::string, std::uint8_t>> passage_match_bands(
    std::span<const core_algo::PassageMatchFeatures> features, std::span<const records::PassageHit> passages);

// ---- session documents ----------------------------------------------------------

// A composed card with whether it is held back from the user.
struct ComposedCard {
  std::optional<records::InstantCard> card;
  bool withheld = false;
  bool from_session_file = false;  // the card was composed here from a session document
};

// Without a shown, confident card, a question about the listener takes its
// card from the first session-file passage among the first `window`
// passages; a shown card that quotes a session-file passage takes that
// document section's joined text. Joined texts read the first `count`.
ComposedCard session_file_passages(ComposedCard composed, bool confident,
                                   std::span<const records::PassageHit> passages, std::size_t count,
                                   std::size_t window, std::string_view question);

// The live form: looks among the first three main passages; a card composed
// from a session document makes the answer present and kept local.
AnswerAttempt session_file_passages(AnswerAttempt attempt, std::span<const records::PassageHit> passages,
                                    std::size_t main_count, std::string_view question);

// ---- the attempt ------------------------------------------------------------------

// The passages that searches for the headings the question names add, none
// of them already given; a failed search writes "[LA-01] <error>"
// (diagnostics on) and ends the searches with what was found.
std::vector<records::PassageHit> heading_search_passages(std::span<const records::PassageHit> passages,
                                                         std::string_view question, const PassageSearch& search);

// The instant answer over given passages (the first `main_count` from the
// main search) for the question: builder and scorer choice, bands, flags,
// card and the session-document card. A failed instant answer writes
// "[LA-03] <error>" (diagnostics on).
AnswerAttempt answer_from_passages(std::vector<records::PassageHit> passages, std::size_t main_count,
                                   std::string question, const SentenceScorers& scorers);

// One attempt through a given search and scorers: the error text of a failed
// main search, otherwise the attempt.
Result<AnswerAttempt> assemble_answer(const PassageSearch& search, const SentenceScorers& scorers,
                                      std::string_view search_text, std::string_view question_text);

struct LiveAnswerContext {
  AppHandle app;  // reaches the registered retrieval service
  MultilingualModelGetter multilingual{};
  std::shared_ptr<SessionEmbeddings> embeddings{};  // the session's, which its cascade embeds through
};

// One attempt of the live answer over the registered retrieval service.
Result<AnswerAttempt> assemble_live_answer(const LiveAnswerContext& context, std::string_view search_text,
                                           std::string_view question_text);

}  // namespace bv::live
