#include "live/question_cascade.hpp"

#include "diagnostics_line.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <type_traits>

#include <fmt/format.h>

#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "core-algo/policy/detection/japanese_questions.hpp"
#include "core-algo/policy/live/repeat_cue.hpp"
#include "core-algo/policy/live/resolution.hpp"
#include "core-algo/policy/questions/request_question.hpp"
#include "core-algo/text/unicode.hpp"
#include "retrieval/passages.hpp"

namespace bv::live {
namespace {

using core_algo::QuestionVerdict;

using detail::diagnostics_line;

// An embedder that throws is a failed embedding, not the consumer's end.
Result<std::vector<float>> embed_safely(const QuestionEmbedFn& embed, std::string_view text) {
  if (!embed) return fail("no sentence embedder");
  try {
    return embed(text);
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

void emit_or_log(const EmitterPtr& emitter, std::string_view event, std::string json, std::string_view code) {
  if (!emitter) return;
  if (auto sent = emitter->emit(event, std::move(json)); !sent) diagnostics_line(code, sent.error());
}

core_algo::AudioSource policy_source(transcription::AudioSource source) {
  return static_cast<core_algo::AudioSource>(static_cast<std::uint8_t>(source));
}

records::AudioSource record_source(core_algo::AudioSource source) {
  return static_cast<records::AudioSource>(static_cast<std::uint8_t>(source));
}

records::QuestionVerdict record_verdict(QuestionVerdict verdict) {
  return static_cast<records::QuestionVerdict>(static_cast<std::uint8_t>(verdict));
}

core_algo::TurnInstant turn_instant(Instant start, Instant now) {
  const auto elapsed = std::max(now - start, Instant::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count())};
}

// "live" sessions answer a repeated question again.
bool retrigger_repeats(std::uint8_t session_shape) { return session_shape == 1; }

}  // namespace

QuestionEmbedFn question_embedder(const inference::Embedder& embedder) {
  return [&embedder](std::string_view text) -> Result<std::vector<float>> {
    auto vector = embedder.embed(text);
    if (!vector) return fail(vector.error().text());
    return std::move(*vector);
  };
}

QuestionEmbedFn question_embedder(const inference::Embedder& embedder, std::shared_ptr<SessionEmbeddings> embeddings) {
  if (!embeddings) return question_embedder(embedder);
  return [&embedder, embeddings = std::move(embeddings), inner = question_embedder(embedder)](std::string_view text) {
    return embeddings->embed(&embedder, text, inner);
  };
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) panic("the random generator gave no bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

core_algo::QuestionPairScorer retrieval_repeat_checker(const AppHandle& app) {
  return [app](std::string_view earlier, std::string_view question) {
    return retrieval::check_repeat_pair(app.state().state<RetrievalState>(), app, earlier, question);
  };
}

QuestionVerdict detect_question_with_embedding(std::string_view text, const QuestionEmbedFn& embed,
                                               ClassifierWeights weights) {
  const QuestionVerdict rules = core_algo::detect_question(text);
  if (rules != QuestionVerdict::Uncertain) return rules;
  if (core_algo::contains_kana(text)) return QuestionVerdict::Uncertain;
  auto vector = embed_safely(embed, text);
  if (!vector) {
    diagnostics_line("TB-01", vector.error());
    return QuestionVerdict::Uncertain;
  }
  // Without a complete weight table the classifier has nothing to say.
  if (!weights) return QuestionVerdict::Uncertain;
  if (core_algo::question_embedding_verdict(*vector, *weights) != QuestionVerdict::LikelyQuestion)
    return QuestionVerdict::Uncertain;
  if (core_algo::detect_request_question(text)) return QuestionVerdict::Uncertain;
  if (core_algo::is_lowercase_statement_fragment(core_algo::trim_white_space(text))) return QuestionVerdict::Uncertain;
  return QuestionVerdict::LikelyQuestion;
}

std::optional<core_algo::TriggerDecision> history_match_for_question(
    core_algo::ConversationHistory& history, transcription::AudioSource source, std::uint8_t session_shape,
    std::uint8_t mic_questions, std::string_view text, core_algo::TurnInstant now,
    const core_algo::CorrelationIdSource& new_id) {
  return core_algo::resolve_clarification(history, policy_source(source), retrigger_repeats(session_shape),
                                          mic_questions, text, now, new_id);
}

std::optional<std::vector<float>> repeat_cue_for_question(std::string_view text, const QuestionEmbedFn& embed) {
  const std::optional<std::string> rest = core_algo::strip_repeat_request(text);
  if (!rest) return std::nullopt;
  auto vector = embed_safely(embed, *rest);
  if (!vector) return std::nullopt;
  return std::move(*vector);
}

records::QuestionTriggerPayload trigger_payload(const core_algo::TriggerDecision& decision, bool unsure) {
  if (const auto* triggered = std::get_if<core_algo::TriggeredQuestion>(&decision)) {
    return records::QuestionTriggered{
        .source = record_source(triggered->source),
        .text = triggered->text,
        .normalized_text = triggered->normalized_text,
        .correlation_id = triggered->correlation_id,
        .repeat_of = triggered->repeat_of,
        .relation = static_cast<records::QuestionRelation>(static_cast<std::uint8_t>(triggered->relation)),
        .related_ids = triggered->related_ids,
        .unsure = unsure,
    };
  }
  const auto& suppressed = std::get<core_algo::SuppressedQuestion>(decision);
  return records::QuestionSuppressed{
      .source = record_source(suppressed.source),
      .text = suppressed.text,
      .reason = static_cast<records::SuppressReason>(static_cast<std::uint8_t>(suppressed.reason)),
      .duplicate_of = suppressed.duplicate_of,
  };
}

CascadeTiming run_question_cascade(const CascadeContext& context, transcription::AudioSource source,
                                   std::string_view question, const QuestionEmbedFn& embed) {
  const auto clock = [&] { return micros_since(context.live_clock, context.now()); };
  const std::int64_t t_final = clock();
  const QuestionVerdict verdict = detect_question_with_embedding(question, embed, context.classifier_weights);
  const std::int64_t t_cascade = clock();

  core_algo::ConversationHistory& history = *context.history;
  std::optional<core_algo::TriggerDecision> decision =
      history_match_for_question(history, source, context.session_shape, context.mic_questions, question,
                                 turn_instant(context.live_clock, context.now()), context.new_id);
  const QuestionVerdict effective = decision ? QuestionVerdict::LikelyQuestion : verdict;
  emit_or_log(context.cascade_emitter, records::event::kQuestionCascade,
              records::to_json(records::QuestionCascadePayload{
                  .source = static_cast<records::AudioSource>(static_cast<std::uint8_t>(source)),
                  .text = std::string(question),
                  .verdict = record_verdict(effective),
              }),
              "TB-13");

  // A restated question is never unsure; a policy decision follows the rules alone.
  bool unsure = false;
  if (!decision && effective == QuestionVerdict::LikelyQuestion) {
    if (auto embedding = embed_safely(embed, question)) {
      const std::optional<std::vector<float>> rest = repeat_cue_for_question(question, embed);
      core_algo::TriggerServices services{.score_question_pair = context.repeat_checker,
                                          .new_correlation_id = context.new_id};
      decision = core_algo::decide_question_trigger(
          history, policy_source(source), retrigger_repeats(context.session_shape), context.mic_questions, question,
          std::move(*embedding), rest ? std::optional<std::span<const float>>(*rest) : std::nullopt,
          turn_instant(context.live_clock, context.now()), services);
      unsure = std::holds_alternative<core_algo::TriggeredQuestion>(*decision) &&
               core_algo::detect_question(question) == QuestionVerdict::Uncertain;
    }
  }

  CascadeTiming timing;
  timing.resolved_time = clock();
  timing.question = effective == QuestionVerdict::LikelyQuestion;
  if (decision)
    timing.outcome = std::holds_alternative<core_algo::TriggeredQuestion>(*decision) ? "trig" : "supp";
  history.record_question(question, context.new_id(), policy_source(source));
  if (!decision) return timing;

  const std::int64_t t_trigger = clock();
  if (const auto* triggered = std::get_if<core_algo::TriggeredQuestion>(&*decision)) {
    const std::uint64_t pairs_before = context.pairs_scored();
    const LiveAnswerRequest request{
        .context = context.live_answer.context,
        .source = static_cast<records::AudioSource>(static_cast<std::uint8_t>(source)),
        .search_text = triggered->contextual_text,
        .question_text = triggered->normalized_text,
        .correlation_id = triggered->correlation_id,
        .session_start = context.live_clock,
        .t2_final = t_final,
        .t3_cascade_resolved = t_cascade,
        .t3_trigger_resolved = t_trigger,
        .now = context.now,
        .heard_terms = context.live_answer.heard_terms,
    };
    auto payload = run_live_answer(request, context.live_answer.attempt);
    if (!payload) {
      diagnostics_line("TB-08", payload.error());
    } else {
      emit_or_log(context.context_emitter, records::event::kLiveAnswerContext, records::to_json(*payload), "TB-16");
      timing.search_span = std::pair{payload->latency_marks.t4_retrieval_started,
                                     payload->latency_marks.t5_retrieval_and_route_done};
      timing.answer_time = clock();
      timing.pairs = context.pairs_scored() - pairs_before;
    }
  }
  emit_or_log(context.trigger_emitter, records::event::kQuestionTrigger, records::to_json(trigger_payload(*decision, unsure)),
              "TB-14");
  return timing;
}

}  // namespace bv::live
