#pragma once
// The rule-based question verdict of one piece of transcript text.
#include <cstdint>
#include <span>
#include <string_view>

namespace bv::core_algo {

enum class QuestionVerdict : std::uint8_t {
  LikelyQuestion = 0,     // a question or a request to answer
  LikelyNotQuestion = 1,  // chatter, an acknowledgement, a statement, a question the speaker answers
  Uncertain = 2,          // no rule decided
};

// Decides whether the text reads as a question put to the user: Japanese
// endings first, then an ordered cascade of English word and phrase rules
// written for speech-recognition output. Total and pure; any thread may call it.
QuestionVerdict detect_question(std::string_view text);

// The passes of the cascade that settle whole turns of small talk. Each
// answers LikelyNotQuestion when the turn is only that, and nothing otherwise.
// `normalized` is the lowercased text with typographic apostrophes made ASCII.
bool is_chatter_turn(std::string_view normalized);            // «can you hear me?», «is my mic working?»
bool is_conversation_meta_turn(std::string_view normalized);  // «okay, shall we start?»

}  // namespace bv::core_algo
