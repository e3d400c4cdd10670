#pragma once
// Practice questions from the user's own indexed material: heading,
// definition and symbol questions with stable identifiers, the identifier of
// a question asked in an earlier session, and the text of the section a
// heading question came from. Pure functions over borrowed text; word lists
// are compared after full Unicode lower-casing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// --- Word tables -------------------------------------------------------------

// Headings that leave a section without a topic (whole lower-case key).
inline constexpr auto NAVIGATION_HEADINGS = std::to_array<std::string_view>(
    {"contents", "toc", "index", "table of contents", "references", "bibliography", "acknowledgments",
     "acknowledgements", "further reading", "changelog", "see also", "license", "links"});
static_assert(NAVIGATION_HEADINGS.size() == 13);
// Headings skipped in favour of the next outer one (whole lower-case key).
inline constexpr auto GENERIC_HEADINGS = std::to_array<std::string_view>(
    {"introduction", "intro", "overview", "summary", "conclusion", "conclusions", "background", "notes", "note",
     "misc", "miscellaneous", "general", "details", "faq", "faqs", "untitled", "description", "example",
     "examples"});
static_assert(GENERIC_HEADINGS.size() == 19);
// First words of a heading that already reads as a question.
inline constexpr auto QUESTION_OPENERS = std::to_array<std::string_view>(
    {"is", "do", "how", "why", "who", "are", "can", "what", "when", "does", "where", "which", "should"});
static_assert(QUESTION_OPENERS.size() == 13);
// First words of a heading that already reads as an instruction.
inline constexpr auto INSTRUCTION_OPENERS =
    std::to_array<std::string_view>({"list", "walk", "tell", "give", "define", "explain", "compare", "describe"});
static_assert(INSTRUCTION_OPENERS.size() == 8);
// Words of a topic that make it a procedure ("Walk through ...").
inline constexpr auto PROCEDURE_WORDS = std::to_array<std::string_view>(
    {"how", "step", "steps", "setup", "setting", "install", "process", "workflow", "procedure", "deploying",
     "configure", "installing", "deployment", "configuring", "installation"});
static_assert(PROCEDURE_WORDS.size() == 15);
// First words after which a topic is lower-cased inside a template.
inline constexpr auto LOWER_CASE_LEADS = std::to_array<std::string_view>(
    {"a", "an", "how", "the", "why", "what", "when", "where", "using", "adding", "setting", "getting", "running",
     "writing", "creating", "building", "handling", "deploying", "installing", "configuring"});
static_assert(LOWER_CASE_LEADS.size() == 20);
// First words that disqualify a definition's subject.
inline constexpr auto SUBJECT_STOP_WORDS = std::to_array<std::string_view>(
    {"i", "it", "he", "we", "no", "she", "you", "all", "any", "few", "this", "that", "they", "each", "some", "most",
     "many", "both", "these", "those", "there", "every", "either", "neither"});
static_assert(SUBJECT_STOP_WORDS.size() == 24);
// After "is" or "are" a definition starts with one of these.
inline constexpr auto DEFINITION_OPENERS =
    std::to_array<std::string_view>({"a", "an", "the", "one", "how", "any", "when", "what", "used", "where"});
static_assert(DEFINITION_OPENERS.size() == 10);
// Placeholder sentences: whole first words, first words, phrases anywhere.
inline constexpr auto PLACEHOLDER_WORDS = std::to_array<std::string_view>({"todo", "tbd", "placeholder"});
static_assert(PLACEHOLDER_WORDS.size() == 3);
inline constexpr auto PLACEHOLDER_PREFIXES =
    std::to_array<std::string_view>({"answer pending", "no answer yet", "to be written"});
static_assert(PLACEHOLDER_PREFIXES.size() == 3);
inline constexpr auto PLACEHOLDER_PHRASES = std::to_array<std::string_view>(
    {"have not written", "haven't written", "not written yet", "not yet written", "need to prepare an answer",
     "write the answer", "write an answer"});
static_assert(PLACEHOLDER_PHRASES.size() == 7);

// --- Records -------------------------------------------------------------------

// One chunk of a file: prose with markdown headings, or code. The context
// header is the chunk's heading path joined with " \u203A "; for code its
// last segment names the symbol.
struct PracticeChunk {
  std::string_view text;
  std::string_view context_header;
  bool is_code = false;
};

// One file of material; the chunks of the file arrive together, in order.
struct PracticeSource {
  std::string_view source_id;
  std::string_view relative_path;
  std::span<const PracticeChunk> chunks;
};

// Stored with attempts by value and by text form: the order is fixed.
enum class PracticeOrigin : std::uint8_t { Asked = 0, Heading = 1, Symbol = 2, Definition = 3 };

// "asked", "heading", "symbol", "definition".
std::string_view practice_origin_text(PracticeOrigin origin);
std::optional<PracticeOrigin> practice_origin_from_text(std::string_view text);

struct PracticeQuestion {
  std::string id;  // 64 lowercase hexadecimal digits
  std::string text;
  std::string source_id;
  std::string relative_path;
  std::string topic;
  PracticeOrigin origin = PracticeOrigin::Heading;
  bool operator==(const PracticeQuestion&) const = default;
};

// A run of body lines (trimmed, non-empty) under one heading path.
struct HeadingSection {
  std::vector<std::string> path;
  std::vector<std::string> lines;
  bool operator==(const HeadingSection&) const = default;
};

// --- Builder ---------------------------------------------------------------------

// Heading, definition and symbol questions of every source in discovery
// order; within one source a question whose identifier was already emitted
// is dropped. Never fails.
std::vector<PracticeQuestion> build_practice_questions(std::span<const PracticeSource> sources);

// The identifier of a question: SHA-256 of "practice", the origin's text
// form, the source id, the relative path and the lower-cased topic.
std::string practice_question_id(PracticeOrigin origin, std::string_view source_id, std::string_view relative_path,
                                 std::string_view topic);
// The identifier of a question asked in an earlier session.
std::string asked_question_id(std::string_view question);
// White space collapsed and trimmed, trailing " !.:?" removed, lower case.
std::string question_match_key(std::string_view question);

// The body lines (each once) of every section of the prose chunks whose
// heading topic has the same key as `topic`; none when nothing matches.
std::optional<std::string> heading_section_text(std::span<const PracticeChunk> chunks, std::string_view topic);

// --- Steps shared with the related questions and the practice flows --------------

std::vector<HeadingSection> split_into_sections(const PracticeChunk& chunk);
bool section_has_substance(std::span<const std::string> lines);
// The topic a heading path is about, read from the deepest heading out.
std::optional<std::string> heading_topic(std::span<const std::string> path);
// The topic as placed in a template ("How to deploy" gives "how to deploy").
std::string topic_phrase(std::string_view topic);
// White-space words over all lines.
std::size_t count_words(std::span<const std::string> lines);
// Trimmed, every trailing ':' and '.' removed, trimmed again.
std::string_view strip_topic(std::string_view text);

}  // namespace bv::core_algo
