/*
 * Builds practice questions from the chunks of study sources without a model, using headings,
 * definition sentences and code symbols. A text chunk is cut into sections under their heading
 * paths; a section has to pass tests for substance, a usable topic and injected instructions
 * before its topic is worded as a question. Code chunks skip those tests and ask about the last
 * part of their context header. Question ids are hashes of origin, place and topic, so rebuilding
 * from unchanged material gives the same ids. heading_section_text goes the other way and collects
 * the text behind a topic through the same section tests.
 */
#include "core-algo/quiz/practice_questions.hpp"

#include <algorithm>
#include <unordered_set>

#include "core-algo/extract/injection_detect.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/digest.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "quiz/quiz_text.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

using detail::in_table;
using detail::white_space_words;

constexpr std::string_view kPathSeparator = " \u203A ";

// These strings are hashed into the question ids and read back by practice_origin_from_text, so
// changing one changes the ids built from it.
std::string_view practice_origin_text(PracticeOrigin origin) {
  switch (origin) {
    case PracticeOrigin::Asked: return "asked";
    case PracticeOrigin::Heading: return "heading";
    case PracticeOrigin::Symbol: return "symbol";
    case PracticeOrigin::Definition: return "definition";
  }
  return "heading";
}

std::optional<PracticeOrigin> practice_origin_from_text(std::string_view text) {
  // A new origin has to be added to this list as well, or its text will not be read back.
  for (auto o : {PracticeOrigin::Asked, PracticeOrigin::Heading, PracticeOrigin::Symbol, PracticeOrigin::Definition})
    if (practice_origin_text(o) == text) return o;
  return std::nullopt;
}

std::string practice_question_id(PracticeOrigin origin, std::string_view source_id, std::string_view relative_path,
                                 std::string_view topic) {
  // Lowercasing makes topics that differ only in case share one id.
  std::string key = to_lowercase(topic);
  return sha256_of_parts({"practice", practice_origin_text(origin), source_id, relative_path, key});
}

std::string question_match_key(std::string_view question) {
  std::string collapsed;
  collapsed.reserve(question.size());
  detail::for_each_white_space_word(question, [&](std::string_view w) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  });
  // The space in the set lets the loop go on past a gap before the punctuation: "What is RAM ?"
  // loses the "?", then the space, and ends as "what is ram". A question of punctuation alone
  // gives an empty key.
  while (!collapsed.empty() && std::string_view(" !.:?").find(collapsed.back()) != std::string_view::npos)
    collapsed.pop_back();
  return to_lowercase(collapsed);
}

// Leaves out source and path, unlike practice_question_id, so the same question gets one id
// wherever it is asked.
std::string asked_question_id(std::string_view question) {
  std::string key = question_match_key(question);
  return sha256_of_parts({"practice", practice_origin_text(PracticeOrigin::Asked), key});
}

// Returns a view into the argument, so the caller's text must outlive it. The second trim handles
// "Setup :", where a space is left once the colon is gone. A final "?" stays.
std::string_view strip_topic(std::string_view text) {
  std::string_view s = trim_white_space(text);
  while (!s.empty() && (s.back() == ':' || s.back() == '.')) s.remove_suffix(1);
  return trim_white_space(s);
}

std::size_t count_words(std::span<const std::string> lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += quiz::word_count(line);
  return n;
}

// --- Sections ----------------------------------------------------------------------

std::vector<HeadingSection> split_into_sections(const PracticeChunk& chunk) {
  std::vector<std::string> path;
  for (auto& part : heading_path_parts(chunk.context_header))
    if (!part.empty()) path.push_back(std::move(part));
  // Holds the levels of headings met in this chunk's text. Parts that come from the context header
  // have no known level and are not listed until their heading appears in the text.
  std::vector<int> levels;
  std::vector<HeadingSection> sections;
  // Lines before the first heading belong to the path from the context header.
  sections.push_back({path, {}});
  quiz::for_each_line(chunk.text, [&](std::string_view raw) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) return;
    if (!is_markdown_heading(line)) {
      sections.back().lines.emplace_back(line);
      return;
    }
    int level = 0;
    while (static_cast<std::size_t>(level) < line.size() && line[level] == '#') ++level;
    std::string_view title = trim_white_space(line.substr(level));
    // A heading with no title opens no section, so the lines after it stay with the current one.
    if (title.empty()) return;
    auto same = std::find(path.begin(), path.end(), title);
    if (same != path.end()) {
      // The chunker already put this heading into the context header.
      path.erase(same + 1, path.end());
      std::erase_if(levels, [&](int l) { return l >= level; });
      // Recording the level lets a later sibling replace this heading. With the path Guide, Setup
      // and the text "## Setup" then "## Run", the second heading pops Setup and gives Guide, Run.
      levels.push_back(level);
    } else {
      // Closes headings of the same or a deeper level: after "## Install" and "### Linux", a "##
      // Remove" pops both before it is added. A deeper heading pops nothing and nests.
      while (!levels.empty() && levels.back() >= level) {
        levels.pop_back();
        if (!path.empty()) path.pop_back();
      }
      levels.push_back(level);
      path.emplace_back(title);
    }
    sections.push_back({path, {}});
  });
  // A heading followed directly by a subheading has no lines and is dropped here, but its title
  // remains in the paths of the sections below it.
  std::erase_if(sections, [](const HeadingSection& s) { return s.path.empty() || s.lines.empty(); });
  return sections;
}

// --- Substance -----------------------------------------------------------------------

namespace {

// Recognises three shapes after any bullet signs: a line that is a Markdown link, a line with dot
// leaders, and a short line ending in a number, such as "Getting started 14" in a table of
// contents.
bool is_navigation_line(std::string_view line) {
  std::size_t skip = line.find_first_not_of(" *+-");
  std::string_view rest = skip == std::string_view::npos ? std::string_view{} : line.substr(skip);
  if (rest.starts_with('[') && line.ends_with(')') && rest.find("](") != std::string_view::npos) return true;
  if (rest.find("....") != std::string_view::npos) return true;
  auto words = white_space_words(rest);
  return words.size() >= 2 && words.size() <= 8 && detail::is_all_ascii_digits(words.back());
}

// Expects lowercased text, because the tables are compared as they are.
bool is_placeholder_sentence(std::string_view sentence) {
  std::string_view s = trim_start_to_alnum(sentence);
  for (std::string_view word : PLACEHOLDER_WORDS) {
    if (!s.starts_with(word)) continue;
    std::string_view after = trim_white_space_start(s.substr(word.size()));
    if (after.empty() || !is_letter_or_digit(decode_utf8(after, 0).cp)) return true;
  }
  for (std::string_view prefix : PLACEHOLDER_PREFIXES)
    if (s.starts_with(prefix)) return true;
  for (std::string_view phrase : PLACEHOLDER_PHRASES)
    if (s.find(phrase) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Applies the cheap tests first: up to 11 words fail, and 40 or more pass unless navigation lines
// dominate. Only the range from 12 to 39 needs its first sentence checked for placeholder text.
bool section_has_substance(std::span<const std::string> lines) {
  std::size_t words = count_words(lines);
  if (words <= 11) return false;
  std::size_t navigation = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return is_navigation_line(l);
  });
  // Half is already too much: 3 navigation lines of 6 reject the section, while 2 of 5 do not. An
  // empty section has failed the word count before this.
  if (2 * navigation >= lines.size()) return false;
  if (words > 39) return true;
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  auto sentences = split_sentences("", to_lowercase(joined));
  if (sentences.empty()) return true;
  return !is_placeholder_sentence(sentences.front().text);
}

// --- Topics and question texts ---------------------------------------------------------

namespace {

bool has_topic_letter(std::string_view s) {
  bool found = false;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) {
    // Below U+00AA only the ASCII letters are alphabetic, so the table lookup is kept for higher
    // code points. A heading such as "3.2" has no letter and gives no topic.
    if (is_ascii_letter(c) || (c >= 0xAA && is_alphabetic(c))) found = true;
  });
  return found;
}

std::string lower_first_word(std::string_view s) {
  auto words = white_space_words(s);
  return words.empty() ? std::string{} : to_lowercase(words.front());
}

// One hit in the topic or in a single line rules out the whole section, not just that line.
bool is_injected(std::string_view topic, std::span<const std::string> lines) {
  if (detect_prompt_injection(topic)) return true;
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return detect_prompt_injection(l); });
}

bool has_procedure_word(std::string_view topic) {
  for (const auto& w : alphanumeric_words(topic))
    if (in_table(PROCEDURE_WORDS, w)) return true;
  return false;
}

}  // namespace

std::optional<std::string> heading_topic(std::span<const std::string> path) {
  // Walks from the deepest heading upwards. Generic headings defer to their parent, a navigation
  // heading ends the search with no topic, and the first other heading decides alone: if it is too
  // long or has no letter, its parents are not tried.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    std::string key = to_lowercase(strip_topic(*it));
    if (in_table(NAVIGATION_HEADINGS, key)) return std::nullopt;
    if (in_table(GENERIC_HEADINGS, key)) continue;
    std::string_view heading = trim_white_space(*it);
    if (heading.empty() || !has_topic_letter(heading)) return std::nullopt;
    // The 12-word limit does not apply to headings that are already questions. The heading is
    // returned with its final colon or full stop, so later comparisons go through strip_topic.
    if (heading.ends_with('?') || quiz::word_count(heading) <= 12) return std::string(heading);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string topic_phrase(std::string_view topic) {
  std::string_view s = strip_topic(topic);
  // Only listed first words lose their capital, which leaves names and acronyms alone. If "the" is
  // listed, "The API" becomes "the API".
  if (s.empty() || !in_table(LOWER_CASE_LEADS, lower_first_word(s))) return std::string(s);
  Utf8Char first = decode_utf8(s, 0);
  // Decodes the first character because it may take several bytes, and lowercases no more than
  // that.
  return to_lowercase(s.substr(0, first.len)) + std::string(s.substr(first.len));
}

namespace {

std::string heading_question(std::string_view topic, std::span<const std::string> lines) {
  if (topic.ends_with('?')) return std::string(topic);
  std::string_view s = strip_topic(topic);
  auto words = white_space_words(s);
  if (words.size() >= 3) {
    std::string first = to_lowercase(words[0]);
    // Excludes openers followed by "to", since "How to install plugins" would not read as a
    // question with a "?" added. Such a topic falls through to the forms below.
    if (in_table(QUESTION_OPENERS, first) && to_lowercase(words[1]) != "to") return std::string(s) + "?";
    if (in_table(INSTRUCTION_OPENERS, first)) return std::string(s) + ".";
  }
  std::size_t numbered = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return quiz::starts_with_list_number(l);
  });
  // Two numbered lines are enough to treat the section as a procedure, even when the topic has no
  // procedure word.
  std::string_view lead = has_procedure_word(topic) || numbered >= 2 ? "Walk through " : "Explain ";
  return std::string(lead) + topic_phrase(topic) + ".";
}

// The subject of the section's definition sentence, when one of its first
// three sentences is one.
std::optional<std::string> definition_subject(std::span<const std::string> lines) {
  std::string joined;
  for (const auto& line : lines) {
    // Joins with line breaks, where section_has_substance uses spaces, so the splitter still sees
    // where lines end.
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  auto sentences = split_sentences("", joined);
  const Regex& pattern = definition_line_pattern();
  // Rejected sentences count towards the three as well, so a definition in the fourth is not
  // found.
  for (std::size_t i = 0; i < sentences.size() && i < 3; ++i) {
    std::string_view sentence = trim_white_space(sentences[i].text);
    // A match that runs into the match limit counts as no definition.
    auto caps = pattern.captures(sentence);
    if (!caps) continue;
    // The pattern must keep groups named "subject" and "rest", because both indexes are
    // dereferenced directly.
    auto subject_span = caps->span(*pattern.group_index("subject"));
    auto rest_span = caps->span(*pattern.group_index("rest"));
    if (!subject_span || !rest_span) continue;
    std::string_view subject = trim_white_space(sentence.substr(subject_span->start, subject_span->end - subject_span->start));
    std::string_view rest = trim_white_space(sentence.substr(rest_span->start));
    // The connector is whatever lies between the two groups, so "subject" has to come before
    // "rest" in the pattern.
    std::string connector =
        to_lowercase(trim_white_space(sentence.substr(subject_span->end, rest_span->start - subject_span->end)));
    auto rest_words = white_space_words(rest);
    auto subject_words = white_space_words(subject);
    // Also makes the front() calls below valid: a subject that is not empty has a first word, and
    // the rest has at least two.
    if (subject.empty() || rest_words.size() < 2 || subject_words.size() > 6) continue;
    if (in_table(SUBJECT_STOP_WORDS, to_lowercase(subject_words.front()))) continue;
    // "is" and "are" also join plain statements, so the next word must be a listed opener. If "a"
    // is listed and "full" is not, "A cache is a store" passes and "The cache is full now" does
    // not.
    if ((connector == "is" || connector == "are") && !in_table(DEFINITION_OPENERS, to_lowercase(rest_words.front())))
      continue;
    return std::string(subject);
  }
  return std::nullopt;
}

std::optional<std::string> code_symbol(const PracticeChunk& chunk) {
  // Takes the part after the last separator, so "a.cpp › Parser › parse" gives "parse". A header
  // without a separator names no symbol.
  std::size_t at = chunk.context_header.rfind(kPathSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view symbol = trim_white_space(chunk.context_header.substr(at + kPathSeparator.size()));
  if (symbol.empty()) return std::nullopt;
  std::size_t filled = 0;
  quiz::for_each_line(chunk.text, [&](std::string_view line) { filled += is_blank(line) ? 0 : 1; });
  // Code with fewer than three lines that are not blank gets no question.
  if (filled < 3) return std::nullopt;
  return std::string(symbol);
}

// A section's topic when the section may be asked about at all.
std::optional<std::string> askable_topic(const HeadingSection& section) {
  if (!section_has_substance(section.lines)) return std::nullopt;
  auto topic = heading_topic(section.path);
  if (!topic || is_injected(*topic, section.lines)) return std::nullopt;
  return topic;
}

}  // namespace

std::vector<PracticeQuestion> build_practice_questions(std::span<const PracticeSource> sources) {
  std::vector<PracticeQuestion> out;
  for (const PracticeSource& source : sources) {
    // Starts afresh for each source, whose id and path are part of the hash anyway.
    std::unordered_set<std::string> seen;
    auto emit = [&](PracticeOrigin origin, std::string text, std::string topic) {
      std::string id = practice_question_id(origin, source.source_id, source.relative_path, topic);
      // The first question for an origin and topic wins. A later section on the same topic adds
      // nothing, even if its own lines would have led to another wording.
      if (!seen.insert(id).second) return;
      out.push_back({std::move(id), std::move(text), std::string(source.source_id), std::string(source.relative_path),
                     std::move(topic), origin});
    };
    for (const PracticeChunk& chunk : source.chunks) {
      if (chunk.is_code) {
        if (auto symbol = code_symbol(chunk)) emit(PracticeOrigin::Symbol, "What does " + *symbol + " do?", *symbol);
        continue;
      }
      for (const HeadingSection& section : split_into_sections(chunk)) {
        auto topic = askable_topic(section);
        if (!topic) continue;
        emit(PracticeOrigin::Heading, heading_question(*topic, section.lines), *topic);
        auto subject = definition_subject(section.lines);
        // Skips a definition question that would repeat the heading, as with the heading "Cache:"
        // and the subject "cache".
        if (!subject || to_lowercase(strip_topic(*subject)) == to_lowercase(strip_topic(*topic))) continue;
        emit(PracticeOrigin::Definition, "What does your material say about " + topic_phrase(*subject) + "?",
             *subject);
      }
    }
  }
  return out;
}

std::optional<std::string> heading_section_text(std::span<const PracticeChunk> chunks, std::string_view topic) {
  std::string wanted = to_lowercase(strip_topic(topic));
  std::vector<std::string> lines;
  std::unordered_set<std::string> added;
  for (const PracticeChunk& chunk : chunks) {
    if (chunk.is_code) continue;
    for (HeadingSection& section : split_into_sections(chunk)) {
      // Uses the same test as build_practice_questions, so a section that could not give a heading
      // question adds no text here. Sections under different generic headings can share a parent
      // topic, and their lines are then merged.
      auto found = askable_topic(section);
      if (!found || to_lowercase(strip_topic(*found)) != wanted) continue;
      for (auto& line : section.lines)
        if (added.insert(line).second) lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace bv::core_algo
