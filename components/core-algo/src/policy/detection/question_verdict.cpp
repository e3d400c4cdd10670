#include "core-algo/policy/detection/question_verdict.hpp"

#include <algorithm>
#include <string>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/inverted_questions.hpp"
#include "core-algo/policy/detection/japanese_questions.hpp"
#include "core-algo/policy/detection/own_statements.hpp"
#include "core-algo/policy/detection/question_cues.hpp"
#include "core-algo/policy/detection/statement_frames.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

using namespace detection;

namespace {

using Words = std::span<const std::string_view>;

bool ends_with_question_mark(std::string_view piece) { return trim_white_space_end(piece).ends_with('?'); }

bool is_transition_filler(std::string_view w) { return in_table<TRANSITION_FILLERS>(w); }
bool is_opening_filler(std::string_view w) { return in_table<OPENING_FILLERS>(w); }
bool is_break_char(char c) { return c == '.' || c == '!' || c == '?'; }

// A chatter question has at most ten words after its fillers; the longest
// stall phrase with its longest suffix has six.
constexpr std::size_t kMaxChatterWords = 10;
constexpr std::size_t kMaxStallWords = 6;

bool has_padded_phrase(const std::string& padded, std::string_view phrase) {
  std::string needle = " ";
  needle += phrase;
  needle += ' ';
  return padded.find(needle) != std::string::npos;
}

// «is my mic working», «is your screen ok»: a possessive, a device noun, and
// either the end or a device state.
bool has_device_mention(Words r) {
  for (std::size_t i = 0; i + 1 < r.size(); ++i)
    if (in_table<DEVICE_POSSESSIVES>(r[i]) && in_table<DEVICE_NOUNS>(r[i + 1]) &&
        (i + 2 == r.size() || in_table<DEVICE_STATES>(r[i + 2])))
      return true;
  return false;
}

enum class Chatter { Chatter, Undecided };

Chatter chatter_question(Words r) {
  if (r.empty() || r.size() > kMaxChatterWords || !in_table<QUESTION_AUXILIARIES>(r[0])) return Chatter::Undecided;
  for (std::string_view w : r)
    if (in_table<QUESTION_WORDS>(w)) return Chatter::Undecided;
  const std::string padded = padded_words(r);
  for (std::string_view phrase : CHATTER_PHRASES)
    if (has_padded_phrase(padded, phrase)) return Chatter::Chatter;
  bool audience = has_padded_phrase(padded, "your side") || has_padded_phrase(padded, "your end");
  for (std::string_view w : r) audience = audience || in_table<AUDIENCE_WORDS>(w);
  return has_device_mention(r) && audience ? Chatter::Chatter : Chatter::Undecided;
}

// `joined` is one of the phrases, alone or followed by exactly one suffix.
// Every phrase is tried: one that begins the text but leaves another
// remainder does not end the search.
template <std::size_t P, std::size_t S>
bool is_phrase_with_suffix(std::string_view joined, const std::array<std::string_view, P>& phrases,
                           const std::array<std::string_view, S>& suffixes) {
  for (std::string_view phrase : phrases) {
    if (!joined.starts_with(phrase)) continue;
    const std::string_view rest = joined.substr(phrase.size());
    if (rest.empty() || in_table(suffixes, rest)) return true;
  }
  return false;
}

bool is_stall(Words r) { return is_phrase_with_suffix(joined_words(r), STALL_PHRASES, STALL_SUFFIXES); }

bool is_meta_phrase(std::string_view joined) {
  return is_phrase_with_suffix(joined, CONVERSATION_META_PHRASES, META_SUFFIXES);
}

// The longest meta phrase (8 words) with the longest suffix (4 words); a
// longer question cannot be one, so it is not joined.
constexpr std::size_t kMaxMetaWords = 12;

}  // namespace

bool is_chatter_turn(std::string_view normalized) {
  bool candidates = false;
  for (std::string_view piece : sentence_pieces(normalized)) {
    if (ends_with_question_mark(piece)) {
      const DetectionWords r = clean_words_after(piece, is_opening_filler, kMaxChatterWords + 1);
      if (chatter_question(r) != Chatter::Chatter) return false;
      candidates = true;
    } else {
      const DetectionWords r = clean_words_after(piece, is_opening_filler, kMaxStallWords + 1);
      if (!r.empty() && in_table<REQUEST_VERBS>(r[0]) && !is_stall(r)) return false;
    }
  }
  return candidates;
}

bool is_conversation_meta_turn(std::string_view normalized) {
  const std::string_view text = trim_white_space(normalized);
  const bool unterminated = std::none_of(text.begin(), text.end(), is_break_char);
  bool candidates = false;
  for (std::string_view piece : sentence_pieces(text)) {
    if (CleanWordCursor(piece).next().empty()) continue;
    const DetectionWords rest = clean_words_after(piece, is_transition_filler, kMaxMetaWords + 1);
    if (unterminated || ends_with_question_mark(piece)) {
      candidates = true;
      if (rest.size() > kMaxMetaWords || !is_meta_phrase(joined_words(rest))) return false;
    } else if (!rest.empty()) {
      return false;
    }
  }
  return candidates;
}

namespace {

constexpr std::size_t kMinTagHeadWords = 4;

// The part of `text` after its last '.', '!' or '?' (all of it without one).
std::string_view last_sentence(std::string_view text) {
  for (std::size_t i = text.size(); i > 0; --i)
    if (is_break_char(text[i - 1])) return text.substr(i);
  return text;
}

// A final question mark asks, unless a tag tail («..., why not?») hands
// the head back to the cascade.
QuestionVerdict final_question_mark(std::string_view trimmed);

// «what is a mutex? okay.»
bool question_then_acknowledgement(std::string_view trimmed, std::size_t k) {
  std::size_t count = 0;
  bool all_tail_words = true;
  for (std::string_view piece : raw_words(trimmed.substr(k + 1))) {
    const std::string_view t = trim_to_alnum(piece);
    if (t.empty()) continue;
    ++count;
    all_tail_words = all_tail_words && in_table<ACKNOWLEDGEMENT_TAIL_WORDS>(to_lowercase(t));
  }
  if (count < 1 || count > 2 || !all_tail_words) return false;
  std::string_view before = trimmed.substr(0, k);
  const std::size_t cut = before.find_last_of(".!?,");
  if (cut != std::string_view::npos) before = before.substr(cut + 1);
  const std::string clause = to_lowercase(trim_white_space(before));
  return !clause.empty() && clause != "you know" && clause != "i mean";
}

// «why use a queue? because it absorbs bursts».
bool why_answered_with_because(std::string_view trimmed, std::size_t k) {
  const std::string after = to_lowercase(trim_white_space(trimmed.substr(k + 1)));
  const DetectionWords words = raw_words(after);
  if (words.empty()) return false;
  std::string_view word = words[0];
  if (in_table<ANSWER_HEDGES>(word)) {
    if (words.size() < 2) return false;
    word = words[1];
  }
  while (word.starts_with(',')) word.remove_prefix(1);
  while (word.ends_with(',')) word.remove_suffix(1);
  if (word != "because") return false;
  const std::string before = to_lowercase(trimmed.substr(0, k));
  for (std::string_view w : raw_words(before))
    if (w == "why") return true;
  return false;
}

// "what's" is read as "what".
std::string_view without_possessive_s(std::string_view w) {
  return w.size() >= 2 && w.ends_with("'s") ? w.substr(0, w.size() - 2) : w;
}

// The first word, then the first word after the fillers: question words,
// auxiliaries, request and task verbs and the spoken cues that open a question.
bool opening_word_asks(std::string_view ack, Words w) {
  const DetectionWords raw = leading_raw_words(ack, 1);
  if (!raw.empty()) {
    const std::string_view first = raw[0];
    if (in_table<QUESTION_WORDS>(first) && !is_wh_statement(w)) return true;
    if (in_table<QUESTION_AUXILIARIES>(first) && !is_copula_statement(w)) return true;
    if (in_table<REQUEST_VERBS>(first)) return true;
    if (starts_with_misheard_write(ack) || starts_with_i_will_you(ack) || has_tell_me_cue(ack)) return true;
  }
  const Words r = after_leading_fillers(w);
  if (r.empty()) return false;
  const std::string_view first = without_possessive_s(r[0]);
  if ((in_table<QUESTION_WORDS>(first) || in_table<CONTRACTED_QUESTION_WORDS>(first)) && !is_wh_statement(r))
    return true;
  if (r.size() < w.size()) {
    if (in_table<QUESTION_AUXILIARIES>(first)) {
      const bool do_possessive =
          (first == "do" || first == "does" || first == "did") && r.size() >= 2 && is_possessive_word(r[1]);
      if (!is_copula_statement(r) && !do_possessive) return true;
    }
    if (in_table<REQUEST_VERBS>(first)) return true;
  }
  return in_table<TASK_VERBS>(first) || is_lets_suppose(r);
}

}  // namespace

QuestionVerdict detect_question(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return QuestionVerdict::LikelyNotQuestion;
  if (std::uint8_t ja = detect_japanese_question(trimmed); ja != kNotJapanese) return static_cast<QuestionVerdict>(ja);

  const std::string normalized = normalize_apostrophes(to_lowercase(trimmed));
  if (is_chatter_turn(normalized) || is_conversation_meta_turn(normalized)) return QuestionVerdict::LikelyNotQuestion;

  if (trimmed.ends_with('?')) return final_question_mark(trimmed);
  if (std::size_t k = trimmed.rfind('?'); k != std::string_view::npos) {
    if (question_then_acknowledgement(trimmed, k)) return QuestionVerdict::LikelyQuestion;
    if (why_answered_with_because(trimmed, k)) return QuestionVerdict::LikelyNotQuestion;
  }
  if (is_self_answered_question(trimmed)) return QuestionVerdict::LikelyNotQuestion;

  const std::string ack = acknowledgement_form(trimmed);
  const DetectionWords w = clean_words(ack);
  if (leading_raw_words(ack, 4).size() < 4 && in_table<SHORT_ACKNOWLEDGEMENTS>(ack))
    return QuestionVerdict::LikelyNotQuestion;
  if (is_conditional_embedded_question(w)) return QuestionVerdict::LikelyQuestion;
  const bool frame = is_statement_frame(w);
  if (!frame && opening_word_asks(ack, w)) return QuestionVerdict::LikelyQuestion;

  if (has_indirect_question_cue(w) || detect_inverted_question(trimmed, frame) ||
      is_versus_choice(after_leading_fillers(w)))
    return QuestionVerdict::LikelyQuestion;
  if (!frame && !is_own_statement(ack, w)) return QuestionVerdict::Uncertain;
  return has_text_after_question_mark(trimmed) ? QuestionVerdict::Uncertain : QuestionVerdict::LikelyNotQuestion;
}

namespace {

// The head cannot end with a terminator when its last sentence has words, so
// the cascade runs again at most once, on a strictly shorter text.
QuestionVerdict final_question_mark(std::string_view trimmed) {
  const std::string_view body = trim_white_space_end(trimmed.substr(0, trimmed.size() - 1));
  const std::size_t comma = body.rfind(',');
  if (comma != std::string_view::npos) {
    const std::string tail = to_lowercase(trim_white_space(body.substr(comma + 1)));
    const std::string_view head = trim_white_space_end(body.substr(0, comma));
    if (in_table<TAG_TAILS>(tail) && clean_words(last_sentence(head)).size() >= kMinTagHeadWords)
      return detect_question(head);
  }
  return QuestionVerdict::LikelyQuestion;
}

}  // namespace

}  // namespace bv::core_algo
