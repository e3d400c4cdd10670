#pragma once
// Joins fragments of one spoken turn that the recogniser cut at a pause.
// The joiner holds back what looks unfinished for a few seconds per audio
// source, glues a short continuation onto it and releases whole turns. Time
// is passed in by the caller; nothing here reads a clock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace bv::core_algo {

enum class AudioSource : std::uint8_t { Mic = 0, Loopback = 1 };

struct HeldFragment {
  std::string text;
  Instant held_at;
};

// Per-session state; one thread uses it.
struct FragmentJoiner {
  std::array<std::optional<HeldFragment>, 2> held_incomplete;     // indexed by AudioSource
  std::array<std::optional<HeldFragment>, 2> held_open_question;  // indexed by AudioSource
};

// Handles one final segment of `source`; answers the texts it releases, in order.
std::vector<std::string> join_transcript_fragment(FragmentJoiner& joiner, AudioSource source, std::string_view text,
                                                  Instant now);
// Releases every open comparison question held for more than 4 s, Mic first.
std::vector<std::pair<AudioSource, std::string>> flush_expired_fragments(FragmentJoiner& joiner, Instant now);
// A question naming one side of a comparison («... between TCP?», «tabs versus?»).
bool fragment_ends_question(std::string_view text);
// The held question completed by a short continuation, or none.
std::optional<std::string> join_fragment_pair(std::string_view held, std::string_view continuation);
// The text as a complete turn (a period added where it lacks an ending), or
// none while it is still unfinished. A joined text is always complete.
std::optional<std::string> complete_turn_text(std::string_view text, bool joined);

}  // namespace bv::core_algo
