/*
 * Holds the fixed word, phrase and heading lists of the session documents and answers lookups over
 * them. Lists that callers walk in order are handed out as spans directly over constexpr arrays,
 * while single-word and single-heading questions go through a hash set or map that built_once
 * makes from the same array. The section headings tie three functions together: position i means
 * the same heading in section_headings, section_heading_titles and section_heading_index. Lookups
 * compare exact bytes, so a caller has to lower-case its text first.
 */
#include "session_docs/tables.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/built_once.hpp"

namespace bv::local_retrieval::session_tables {
namespace {

// Each inflection needs its own entry ("work", "worked", "working"), because content_words looks a
// token up here before it takes the base form. The array size is written out: a new word without a
// larger size fails to compile, while a size that is too large leaves empty entries at the end.
constexpr std::array<std::string_view, 79> STOPWORDS = {
    "a",     "an",      "the",     "and",      "or",       "of",    "to",    "in",    "on",    "at",
    "for",   "with",    "is",      "are",      "was",      "were",  "be",    "been",  "do",    "did",
    "does",  "you",     "your",    "yours",    "me",       "my",    "i",     "we",    "our",   "it",
    "its",   "this",    "that",    "what",     "which",    "who",   "how",   "why",   "when",  "where",
    "tell",  "about",   "can",     "could",    "would",    "will",  "have",  "has",   "had",   "there",
    "any",   "some",    "so",      "please",   "explain",  "describe", "us", "give",  "from",  "as",
    "by",    "into",    "one",     "used",     "use",      "using", "worked", "work", "working", "done",
    "doing", "also",    "more",    "most",     "very",     "just",  "like",  "kind",  "type"};

struct Irregular {
  std::string_view word;
  std::string_view base;
};
// These forms are looked up before any suffix is cut. Without their entries "studied" and
// "studies" would both lose two letters and become "studi", and short forms such as "led" would
// pass through unchanged.
constexpr std::array<Irregular, 15> IRREGULAR_FORMS = {{{"led", "lead"},
                                                         {"ran", "run"},
                                                         {"won", "win"},
                                                         {"made", "make"},
                                                         {"grew", "grow"},
                                                         {"built", "build"},
                                                         {"wrote", "write"},
                                                         {"began", "begin"},
                                                         {"begun", "begin"},
                                                         {"chose", "choose"},
                                                         {"taught", "teach"},
                                                         {"chosen", "choose"},
                                                         {"studied", "study"},
                                                         {"studies", "study"},
                                                         {"studying", "study"}}};

// The surrounding spaces make a plain substring search match whole words only: " about you " is
// found in " tell me about you " but not in " tell me about your projects ".
constexpr std::array<std::string_view, 6> PROFILE_QUESTION_PHRASES = {
    " yourself ", " your background ", " through your resume ", " through your cv ", " your profile ", " about you "};

// The contractions are separate entries because mentions_you keeps an ASCII apostrophe inside a
// piece, so "you're" arrives here whole.
constexpr std::array<std::string_view, 7> LISTENER_WORDS = {"you",    "your",   "yours",   "you'd",
                                                            "you've", "you're", "yourself"};

// A heading's position here is its index in the public functions, so reordering the list changes
// what an index means. Entries must be lower-case ASCII, as title_form only raises a to z. The
// length comes from SECTION_HEADING_COUNT in the header and has to change with the list, since a
// shorter list would still compile and end in empty headings.
constexpr std::array<std::string_view, SECTION_HEADING_COUNT> SECTION_HEADINGS = {
    "profile",
    "summary",
    "about",
    "about me",
    "objective",
    "career objective",
    "professional summary",
    "education",
    "skills",
    "technical skills",
    "experience",
    "work experience",
    "professional experience",
    "employment",
    "internship",
    "internships",
    "projects",
    "certifications",
    "certificates",
    "achievements",
    "awards",
    "publications",
    "languages",
    "interests",
    "hobbies",
    "responsibilities",
    "requirements",
    "qualifications",
    "about the role",
    "about the company",
    "what you will do",
    "what we are looking for",
    "nice to have",
    "benefits",
    "extracurricular activities",
    "leadership",
    "volunteering"};

// Each of these is also in SECTION_HEADINGS, but in a different order, so a position in this list
// is not a section heading index.
constexpr std::array<std::string_view, 7> PROFILE_HEADINGS = {
    "about", "profile", "summary", "about me", "objective", "career objective", "professional summary"};

// In this and the following pairs, the keywords are question words of one topic and the headings
// name the sections for that topic. The headings are spelled exactly as in SECTION_HEADINGS, which
// lets section_heading_index find them.
constexpr std::array<std::string_view, 11> STUDY_KEYWORDS = {"study",  "studying", "college",  "university",
                                                             "degree", "education", "school",  "graduate",
                                                             "graduation", "cgpa", "gpa"};
constexpr std::array<std::string_view, 1> STUDY_HEADINGS = {"education"};
constexpr std::array<std::string_view, 8> SKILL_KEYWORDS = {"skill", "skills",  "technologies", "tech",
                                                            "stack", "tools",   "languages",    "frameworks"};
constexpr std::array<std::string_view, 2> SKILL_HEADINGS = {"skills", "technical skills"};
constexpr std::array<std::string_view, 7> JOB_KEYWORDS = {"internship", "intern", "experience", "job",
                                                          "company",    "role",   "employer"};
constexpr std::array<std::string_view, 6> JOB_HEADINGS = {"internship",      "internships",
                                                          "experience",      "work experience",
                                                          "professional experience", "employment"};
constexpr std::array<std::string_view, 2> PROJECT_KEYWORDS = {"project", "projects"};
constexpr std::array<std::string_view, 1> PROJECT_HEADINGS = {"projects"};
// Singular and plural can have different base forms: base_verb leaves "course" alone but cuts
// "courses" to "cours", so both are listed.
constexpr std::array<std::string_view, 5> CERTIFICATE_KEYWORDS = {"certification", "certifications", "certificate",
                                                                  "course", "courses"};
constexpr std::array<std::string_view, 2> CERTIFICATE_HEADINGS = {"certifications", "certificates"};
constexpr std::array<std::string_view, 4> AWARD_KEYWORDS = {"achievement", "achievements", "award", "awards"};
constexpr std::array<std::string_view, 2> AWARD_HEADINGS = {"achievements", "awards"};

// The spans point at the arrays above, which live as long as the program, so no words are copied.
// Group order matters to a caller that stops at the first match.
const std::array<HintGroup, 6> HINT_GROUPS = {{{STUDY_KEYWORDS, STUDY_HEADINGS},
                                               {SKILL_KEYWORDS, SKILL_HEADINGS},
                                               {JOB_KEYWORDS, JOB_HEADINGS},
                                               {PROJECT_KEYWORDS, PROJECT_HEADINGS},
                                               {CERTIFICATE_KEYWORDS, CERTIFICATE_HEADINGS},
                                               {AWARD_KEYWORDS, AWARD_HEADINGS}}};

// Each word with its first character upper-cased; the headings are ASCII.
std::string title_form(std::string_view heading) {
  std::string out(heading);
  bool word_start = true;
  for (char& c : out) {
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only a space starts a new word, so "about me" becomes "About Me", while a letter after any
    // other character stays as it is.
    word_start = c == ' ';
  }
  return out;
}

using ViewSet = std::unordered_set<std::string_view>;

}  // namespace

bool is_stopword(std::string_view lower_word) {
  // The set holds views of string literals, which never expire, so it copies no text.
  const auto& set = built_once("session stopwords", [] { return ViewSet(STOPWORDS.begin(), STOPWORDS.end()); });
  return set.contains(lower_word);
}

// The returned view points at a literal from IRREGULAR_FORMS, not at the argument, so it stays
// valid after the caller's word is gone.
std::optional<std::string_view> irregular_base(std::string_view lower_word) {
  const auto& map = built_once("session irregular verbs", [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& f : IRREGULAR_FORMS) m.emplace(f.word, f.base);
    return m;
  });
  const auto it = map.find(lower_word);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::span<const std::string_view> profile_question_phrases() { return PROFILE_QUESTION_PHRASES; }

bool is_listener_word(std::string_view lower_word) {
  const auto& set =
      built_once("session listener words", [] { return ViewSet(LISTENER_WORDS.begin(), LISTENER_WORDS.end()); });
  return set.contains(lower_word);
}

std::span<const std::string_view> section_headings() { return SECTION_HEADINGS; }

std::span<const std::string> section_heading_titles() {
  // The returned span points into the array that built_once keeps, so the result is bound by
  // reference; a local copy would leave the span dangling.
  const auto& titles = built_once("session heading titles", [] {
    std::array<std::string, SECTION_HEADING_COUNT> t;
    // Filling by index keeps each title at its heading's position: entry 3 is "about me" there and
    // "About Me" here.
    for (std::size_t i = 0; i < SECTION_HEADING_COUNT; ++i) t[i] = title_form(SECTION_HEADINGS[i]);
    return t;
  });
  return titles;
}

// "education" gives 7, whereas "Education" gives none because the match is exact.
std::optional<std::size_t> section_heading_index(std::string_view lower_heading) {
  const auto& map = built_once("session section headings", [] {
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < SECTION_HEADINGS.size(); ++i) m.emplace(SECTION_HEADINGS[i], i);
    return m;
  });
  const auto it = map.find(lower_heading);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::span<const std::string_view> profile_headings() { return PROFILE_HEADINGS; }

std::span<const HintGroup> section_hint_groups() { return HINT_GROUPS; }

}  // namespace bv::local_retrieval::session_tables
