#pragma once
// Session documents: the files handed in for one session (a CV, a job
// description) cut into titled sections along their visible structure
// (headings, entry title lines, bullets, paragraphs), each section embedded
// once through the caller's callback and reduced to its content words.
// Nothing here touches the index store; everything is pure over borrowed
// text, and a built SessionDocs is only read, by any number of threads.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "local-retrieval/search/shaping.hpp"
#include "local-retrieval/session_docs/words.hpp"

namespace bv::local_retrieval {

// One document as the caller holds it; borrowed for the call.
struct SessionDocument {
  std::string_view name;  // shown to the user as the hit's path
  std::string_view text;  // the whole extracted text
};

struct SessionSection {
  std::string document;  // the name of the document it comes from
  // The current heading and entry titles joined by TITLE_SEPARATOR; empty
  // when there are none.
  std::string title;
  std::string text;  // the body, trimmed
  std::size_t ordinal = 0;  // position among its own document's sections
  bool operator==(const SessionSection&) const = default;
};

// Three lists of equal length, one entry per section in document order; a
// section's position is its global index.
struct SessionDocs {
  std::vector<SessionSection> sections;
  std::vector<std::vector<float>> embeddings;  // whatever the callback returned
  std::vector<WordSet> words;  // content_words of each embedding text

  std::size_t size() const { return sections.size(); }
  // The heading part of section i (its title up to the first separator,
  // lower-cased) is one of the lower-case names. i must be a valid index.
  bool section_heading_in(std::span<const std::string_view> names, std::size_t i) const;
};

inline constexpr std::string_view TITLE_SEPARATOR = " · ";
inline constexpr std::size_t MAX_SECTION_CHARS = 700;  // scalar values
inline constexpr std::size_t MAX_HEADING_BYTES = 40;

// One of the recognised headings in title form ("SKILLS:", "S KILLS" and
// "Skills" give "Skills"), or nothing. "&" reads as "and".
std::optional<std::string> heading_kind(std::string_view line);

// After the leading white space: "•", "▪", "◦", or "- ", "* ", "– ".
bool is_bullet_line(std::string_view line);
// The line without its leading white space and bullet marks, trimmed.
std::string bullet_text(std::string_view line);

// Trimmed; pieces between runs of three spaces joined by TITLE_SEPARATOR,
// white space inside each piece collapsed.
std::string normalize_title_line(std::string_view line);
// Holds ": " with fewer than 5 words before the first one.
bool is_label_line(std::string_view text);
// A short line without a final '.' or a ": ", or a longer one (up to 20
// words) with " · " or " | ": an entry title such as a role with its dates.
bool looks_like_title_line(std::string_view text);

// Appends the sections of one finished body to the document's sections:
// nothing when it holds fewer than 3 letters or digits; a body longer than
// MAX_SECTION_CHARS cut after sentence ends (". "). The title is the heading
// (left out when empty) and the entry titles joined by TITLE_SEPARATOR;
// ordinals continue the document's count.
void flush_section_body(std::string_view body, std::string_view document, std::string_view heading,
                        std::span<const std::string> entry_titles, std::vector<SessionSection>& sections);

// The sections of one document, ordinals from 0. Never fails: text without
// any section gives none. Ill-formed UTF-8 reads as U+FFFD.
std::vector<SessionSection> split_into_sections(const SessionDocument& document);

// The text a section is embedded and reduced to words by: "{title}: {text}",
// or the text alone without a title.
std::string section_embedding_text(const SessionSection& section);

// Splits the documents in order, then embeds every section once through
// embed(std::string_view) -> std::expected<std::vector<float>, E>. The first
// error ends the build and is returned as it is; nothing is kept.
template <typename Embed>
auto session_docs_index(std::span<const SessionDocument> documents, Embed&& embed)
    -> std::expected<SessionDocs, typename std::invoke_result_t<Embed&, std::string_view>::error_type> {
  SessionDocs docs;
  for (const auto& document : documents) {
    auto sections = split_into_sections(document);
    docs.sections.insert(docs.sections.end(), std::make_move_iterator(sections.begin()),
                         std::make_move_iterator(sections.end()));
  }
  docs.embeddings.reserve(docs.sections.size());
  docs.words.reserve(docs.sections.size());
  for (const auto& section : docs.sections) {
    const std::string text = section_embedding_text(section);
    auto vector = embed(std::string_view(text));
    if (!vector) return std::unexpected(std::move(vector).error());
    docs.embeddings.emplace_back(std::move(*vector));
    docs.words.push_back(content_words(text));
  }
  return docs;
}

// The texts of the sections before and after the named document's section
// with that ordinal; both absent when there is no such section.
NeighbourTexts session_docs_neighbours(const SessionDocs& docs, std::string_view document, std::size_t ordinal);

}  // namespace bv::local_retrieval
