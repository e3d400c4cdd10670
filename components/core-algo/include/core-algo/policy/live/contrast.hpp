#pragma once
// Contrasting repeats: two questions that read almost alike (and embed
// almost alike) yet ask different things — read against write, postgres to
// mysql against mysql to postgres, this week against next week. The test is
// symmetric in its two texts and keeps no state.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::core_algo {

// Two sides of an opposition; groups are padded with empty entries, which
// match no token.
struct OppositePair {
  std::array<std::string_view, 6> first;
  std::array<std::string_view, 6> second;
};

inline constexpr std::array<OppositePair, 23> OPPOSITE_PAIRS = {{
    {{"read", "reads", "reading"}, {"write", "writes", "writing", "written", "wrote"}},
    {{"up"}, {"down"}},
    {{"upload", "uploads", "uploaded", "uploading"}, {"download", "downloads", "downloaded", "downloading"}},
    {{"inbound", "ingress"}, {"outbound", "egress"}},
    {{"encrypt", "encrypts", "encrypted", "encryption"}, {"decrypt", "decrypts", "decrypted", "decryption"}},
    {{"client", "clients"}, {"server", "servers"}},
    {{"input", "inputs"}, {"output", "outputs"}},
    {{"start", "starts", "started", "starting"}, {"stop", "stops", "stopped", "stopping"}},
    {{"allow", "allows", "allowed"}, {"deny", "denies", "denied", "block", "blocks", "blocked"}},
    {{"succeed", "succeeds", "succeeded", "success", "successful"}, {"fail", "fails", "failed", "failure"}},
    {{"enable", "enables", "enabled"}, {"disable", "disables", "disabled"}},
    {{"push", "pushes"}, {"pull", "pulls"}},
    {{"frontend"}, {"backend"}},
    {{"increase", "increases"}, {"decrease", "decreases"}},
    {{"add", "adds", "added"}, {"remove", "removes", "removed", "delete", "deletes", "deleted"}},
    {{"import", "imports"}, {"export", "exports"}},
    {{"send", "sends", "sent"}, {"receive", "receives", "received"}},
    {{"internal"}, {"external"}},
    {{"upstream"}, {"downstream"}},
    {{"horizontal", "horizontally"}, {"vertical", "vertically"}},
    {{"sync", "synchronous"}, {"async", "asynchronous"}},
    {{"login"}, {"logout"}},
    {{"before", "ahead", "prior"}, {"after"}},
}};

inline constexpr std::array<std::string_view, 32> OPERATION_VERBS = {
    "test",     "monitor",   "deploy",  "debug",     "scale",        "secure",    "benchmark", "profile",
    "migrate",  "roll",      "back",    "cache",     "shard",        "index",     "replicate", "partition",
    "version",  "authenticate", "authorize", "encrypt", "log",       "alert",     "backup",    "refactor",
    "review",   "document",  "mock",    "retry",     "throttle",     "paginate",  "validate",  "sanitize"};

inline constexpr std::array<std::string_view, 15> FEATURE_WORDS = {
    "chat",     "feed",       "search",        "billing",        "logging",        "uploads",
    "payments", "checkout",   "messaging",     "analytics",      "pagination",     "notifications",
    "authorization", "authentication", "recommendations"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 30> NUMBER_WORDS = {{
    {"zero", "0"},    {"one", "1"},      {"first", "1"},    {"two", "2"},     {"second", "2"},  {"three", "3"},
    {"third", "3"},   {"four", "4"},     {"fourth", "4"},   {"five", "5"},    {"fifth", "5"},   {"six", "6"},
    {"sixth", "6"},   {"seven", "7"},    {"seventh", "7"},  {"eight", "8"},   {"eighth", "8"},  {"nine", "9"},
    {"ninth", "9"},   {"ten", "10"},     {"tenth", "10"},   {"eleven", "11"}, {"twelve", "12"}, {"twenty", "20"},
    {"thirty", "30"}, {"fifty", "50"},   {"hundred", "100"}, {"thousand", "1000"}, {"max", "maximum"},
    {"min", "minimum"},
}};

// Prefixes that turn a word into its opposite ("insecure", "decode").
inline constexpr std::array<std::string_view, 6> ANTONYM_PREFIXES = {"un", "de", "dis", "non", "in", "im"};
// Prefixes that can carry a negation inside a word, in test order.
inline constexpr std::array<std::string_view, 4> NEGATING_PREFIXES = {"un", "dis", "in", "non"};
// Words joining the two sides of a comparison ("redis and memcached").
inline constexpr std::array<std::string_view, 5> COMPARISON_CONNECTORS = {"&", "or", "vs", "and", "versus"};

struct ComparisonSides {
  std::vector<std::string> left;
  std::vector<std::string> right;

  bool operator==(const ComparisonSides&) const = default;
};

enum class QuestionIntent : std::uint8_t {
  mechanism = 0,
  purpose = 1,
  drawbacks = 2,
  trade_offs = 3,
  testing = 4,
  failure = 5,
};

// An ordered set of intents, one bit per kind.
struct QuestionIntents {
  std::uint8_t bits = 0;

  void insert(QuestionIntent i) { bits = static_cast<std::uint8_t>(bits | (1u << static_cast<unsigned>(i))); }
  bool contains(QuestionIntent i) const { return (bits >> static_cast<unsigned>(i)) & 1u; }
  bool empty() const { return bits == 0; }
  bool shares_any(QuestionIntents other) const { return (bits & other.bits) != 0; }
  bool operator==(const QuestionIntents&) const = default;
};

// The element tokens of a text: trimmed, possessive-free words cut at digit
// boundaries, ordinals and number words as digits, "a week" as "per week",
// "next week" as one token.
std::vector<std::string> contrast_tokens(std::string_view text);
// The comparisons ("from X to Y", "X over Y", "X rather than Y", "X instead
// of Y") of a text, in the order of their keywords.
std::vector<ComparisonSides> comparison_sides(std::string_view text);
QuestionIntents question_intents(std::string_view text);
// True when the tokens hold an odd number of negation words.
bool negation_parity(std::span<const std::string> tokens);
// True when a prefixed word of the even-parity list ("insecure") answers a
// word of the odd-parity list ("secure"), so prefix and negation cancel.
bool negation_offset_by_prefix(std::span<const std::string> tokens_a, std::span<const std::string> tokens_b);
// Whether a token one question has and the other lacks names a concrete
// value (a number, a date word, a joined period phrase).
bool is_value_element(std::string_view token, std::span<const std::string> other_tokens);

// The analysis of one text that the test compares; build it once when one
// text is compared with many.
struct ContrastText {
  std::vector<std::string> words;
  std::vector<std::string> tokens;
  std::vector<ComparisonSides> comparisons;
  QuestionIntents intents;
  // Bit r set: the tokens hold a word of the first (second) group of row r
  // of OPPOSITE_PAIRS.
  std::uint32_t opposite_first = 0;
  std::uint32_t opposite_second = 0;
};
ContrastText contrast_text(std::string_view text);

bool is_contrasting_repeat(std::string_view earlier, std::string_view question);
bool is_contrasting_repeat(const ContrastText& earlier, const ContrastText& question);

}  // namespace bv::core_algo
