#pragma once
// The transcript-repair gate: a proposed repair of a heard question passes
// only when every change swaps a word for one that sounds like it, or joins
// or splits words into a sound-alike notes term. Also the light test of
// whether a question may need such a repair. Pure functions.
#include <span>
#include <string>
#include <string_view>

namespace bv::core_algo {

struct TranscriptRepairVerdict {
  enum class Kind { Unchanged, Accepted, Rejected };
  Kind kind = Kind::Unchanged;
  std::string repaired;  // the proposal, when accepted
  std::string reason;    // the first refused change, when rejected

  static TranscriptRepairVerdict unchanged() { return {}; }
  static TranscriptRepairVerdict accepted(std::string text) { return {Kind::Accepted, std::move(text), {}}; }
  static TranscriptRepairVerdict rejected(std::string why) { return {Kind::Rejected, {}, std::move(why)}; }
  bool operator==(const TranscriptRepairVerdict&) const = default;
};

// {"kind":"unchanged"}, {"kind":"accepted","repaired":...} or {"kind":"rejected","reason":...}.
std::string transcript_repair_verdict_json(const TranscriptRepairVerdict& verdict);

struct RepairGateFlags {
  bool mentions_sound_alike = false;
  bool low_retrieval_score = false;

  bool operator==(const RepairGateFlags&) const = default;
};

// Texts with more words or bytes than these are checked word for word only,
// so that an outside text cannot make the alignment tables (or the sound
// codes filled into them) grow without limit.
inline constexpr std::size_t kMaxAlignedRepairWords = 256;
inline constexpr std::size_t kMaxAlignedRepairBytes = 16 * 1024;

TranscriptRepairVerdict gate_repair_proposal(std::string_view heard, std::string_view proposed,
                                             std::span<const std::string> notes_terms);
bool words_sound_alike(std::string_view a, std::string_view b);
bool mentions_known_term(std::string_view text, std::span<const std::string> known_terms);
RepairGateFlags repair_gate_flags(std::string_view text, std::span<const std::string> known_terms, double best_score);

}  // namespace bv::core_algo
