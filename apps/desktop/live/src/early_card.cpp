#include "live/early_card.hpp"

#include <vector>

#include "base/panic.hpp"
#include "core-algo/policy/detection/question_verdict.hpp"
#include "core-algo/policy/questions/split_questions.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::live {

namespace {
bool word_char(char32_t c) {
  if (c < 0x80) return core_algo::is_ascii_letter(c) || core_algo::is_ascii_digit(c);
  return c >= 0xAA && core_algo::is_letter_or_digit(c);
}
}  // namespace

std::string normalize_card_text(std::string_view text) {
  std::string out;
  std::string word;
  auto close_word = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += core_algo::to_lowercase(word);
    word.clear();
  };
  core_algo::for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (word_char(c)) {
      word.append(text.substr(at, len));
    } else {
      close_word();
    }
  });
  close_word();
  return out;
}

EarlyCards::Entry& EarlyCards::entry(transcription::AudioSource source) {
  const std::size_t index = transcription::source_index(source);
  if (index >= entries_.size()) panic("early cards: no such source");
  return entries_[index];
}

void EarlyCards::update(transcription::AudioSource source, std::string_view text, Instant now) {
  Entry& e = entry(source);
  if (e.pending && normalize_card_text(*e.pending) == normalize_card_text(text)) return;
  e.pending = std::string(text);
  e.pending_since = now;
}

std::optional<std::string> EarlyCards::poll(transcription::AudioSource source, Instant now,
                                            std::chrono::nanoseconds delay) {
  Entry& e = entry(source);
  if (e.shown || !e.pending) return std::nullopt;
  if (now - e.pending_since < delay) return std::nullopt;
  if (core_algo::is_blank(*e.pending)) return std::nullopt;
  if (core_algo::detect_question(*e.pending) != core_algo::QuestionVerdict::LikelyQuestion) return std::nullopt;
  if (core_algo::split_into_questions(*e.pending).size() != 1) return std::nullopt;
  e.shown = normalize_card_text(*e.pending);
  return *e.pending;
}

void EarlyCards::clear(transcription::AudioSource source) {
  Entry& e = entry(source);
  e.pending.reset();
  e.shown.reset();
}

bool EarlyCards::take_shown(transcription::AudioSource source, std::string_view final_text) {
  Entry& e = entry(source);
  std::optional<std::string> shown = std::exchange(e.shown, std::nullopt);
  e.pending.reset();
  return shown && *shown == normalize_card_text(final_text);
}

}  // namespace bv::live
