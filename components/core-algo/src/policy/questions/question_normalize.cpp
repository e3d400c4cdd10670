/*
 * Decides whether a question depends on the one before it and, if so, rewrites it to stand alone.
 * Text typed all in capitals is first folded to sentence case, because capitals inside a question
 * are later read as names. Word tables then detect back references and pronouns, and the rewriters
 * either put the previous subject in place of "it" or quote the previous question in front. A
 * missing previous question means no rewriting beyond folding and trimming. The rhetorical idiom
 * check stands apart and needs no previous question.
 */
#include "core-algo/policy/questions/question_normalize.hpp"

#include <array>
#include <cctype>
#include <vector>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "policy/questions/ascii_case.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;
using Sv = std::string_view;

// Entries in these word tables are lower case because lookups are made with lower-cased words; an
// entry with a capital would not match.
constexpr auto BACK_REFERENCE_OPENERS = std::to_array<Sv>({"those", "that", "this", "they", "it"});
constexpr auto BACK_REFERENCE_PHRASES = std::to_array<Sv>({"the previous", "that point", "that part", "the other one"});
constexpr auto ORDINAL_REFERENCE_WORDS = std::to_array<Sv>({"last", "next", "first", "second", "third"});
constexpr auto ORDINAL_REFERENCE_NOUNS = std::to_array<Sv>(
    {"one", "way", "bit", "ones", "part", "step", "idea", "item", "point", "thing", "points", "option", "answer",
     "method", "choice", "example", "approach", "solution", "question"});
constexpr auto FOLLOW_UP_EXACT = std::to_array<Sv>({"go on", "and then", "why is that", "what about that"});
// In a three-word question one of these marks a full question, so "how does tls" is not taken for
// a short follow-up although "how" is a lead word.
constexpr auto SHORT_FOLLOW_UP_AUXILIARIES =
    std::to_array<Sv>({"is", "do", "are", "did", "was", "can", "does", "were", "would", "should"});
constexpr auto SHORT_FOLLOW_UP_LEADS = std::to_array<Sv>(
    {"so", "vs", "why", "how", "and", "for", "only", "then", "such", "like", "even", "when", "which", "never", "where",
     "really", "versus", "always", "meaning", "whereas", "compared"});
// The size is deduced from the list, so this stops the build when an entry is added or dropped
// without updating the count.
static_assert(SHORT_FOLLOW_UP_LEADS.size() == 21);
constexpr auto FOLLOW_UP_FIRST_WORDS = std::to_array<Sv>({"and", "but", "also"});
constexpr auto REFERRING_PRONOUNS = std::to_array<Sv>({"it", "its", "they", "them", "ones", "their", "those", "these"});
constexpr auto DEMONSTRATIVE_AUXILIARIES = std::to_array<Sv>({"is", "can", "did", "was", "will", "does", "would",
                                                              "could", "isn't", "won't", "should", "wasn't", "doesn't",
                                                              "wouldn't"});
constexpr auto DEMONSTRATIVE_GOVERNORS =
    std::to_array<Sv>({"in", "of", "on", "is", "to", "at", "by", "for", "was", "did", "from", "with", "does", "about",
                       "isn't", "don't", "wasn't", "aren't", "didn't", "doesn't"});
static_assert(DEMONSTRATIVE_GOVERNORS.size() == 20);
constexpr auto ALTERNATIVE_WORDS = std::to_array<Sv>({"one", "ones", "other", "another", "instead"});
// Both parts are matched against lower-cased text, and what lies between them is the subject. An
// empty suffix lets the subject run to the end of the question.
struct SubjectPattern {
  Sv prefix;
  Sv suffix;
};
constexpr std::array<SubjectPattern, 6> SUBJECT_PATTERNS = {{{"how does ", " work"},
                                                             {"how do ", " work"},
                                                             {"what is ", ""},
                                                             {"what's ", ""},
                                                             {"explain ", ""},
                                                             {"tell me about ", ""}}};
// A candidate containing one of these is rejected, since it is a comparison, a clause or itself a
// reference rather than a name that can replace "it".
constexpr auto SUBJECT_STOP_WORDS = std::to_array<Sv>(
    {"i", "or", "vs", "it", "we", "and", "you", "that", "this", "they", "versus", "between", "difference"});
constexpr auto LEADING_CONNECTORS = std::to_array<Sv>({"so", "also", "and", "but"});
// Searched as substrings after lower-casing and apostrophe normalization, so entries must use
// lower case and the straight apostrophe.
constexpr auto RHETORICAL_IDIOMS = std::to_array<Sv>(
    {"could possibly go wrong", "what's the worst that could happen", "what is the worst that could happen",
     "how hard could it be", "how hard can it be", "who would have thought", "who would've thought",
     "who would have guessed", "wouldn't it be nice", "wouldn't that be nice", "wouldn't it be great",
     "isn't that the dream", "who doesn't love", "who does not love", "can you believe", "what's not to love",
     "who could forget", "what else is new", "go figure", "makes sense, right", "makes sense, doesn't it"});
static_assert(RHETORICAL_IDIOMS.size() == 21);

// Bytes of 0x80 and above fail this test whether char is signed or not, so stripping punctuation
// byte by byte cannot cut into a multi-byte UTF-8 character.
bool is_ascii_punctuation(char c) { return c > ' ' && c < 0x7f && !std::isalnum(static_cast<unsigned char>(c)); }
bool is_letter(char32_t c) { return is_alphabetic(c); }
bool is_upper_letter(char32_t c) { return is_ascii_upper(c) || is_uppercase(c); }
bool is_lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || is_lowercase(c); }

// Compares the byte length of the first character with the whole piece, so an accented letter of
// two bytes also counts as one letter.
bool single_letter(Sv piece) {
  if (piece.empty()) return false;
  const Utf8Char c = decode_utf8(piece, 0);
  return c.len == piece.size() && is_letter(c.cp);
}
// The piece without its trailing ASCII punctuation.
Sv without_trailing_punctuation(Sv piece) {
  while (!piece.empty() && is_ascii_punctuation(piece.back())) piece.remove_suffix(1);
  return piece;
}
// Needs at least one punctuation mark after the letter: "s?" qualifies, a bare "s" does not.
bool letter_with_punctuation(Sv piece) {
  const Sv core = without_trailing_punctuation(piece);
  return core.size() < piece.size() && single_letter(core);
}
void append_upper(std::string& out, Sv letter) { append_utf8(out, first_uppercase_char(decode_utf8(letter, 0).cp)); }

Sv end_punctuation_trim(Sv text) {
  Sv t = trim_white_space(text);
  while (!t.empty() && (t.back() == ',' || t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
  return t;
}

// Clean words of this area: trimmed to letters, digits, "-" and the ASCII
// apostrophe, a trailing "'s" removed, empty ones dropped.
std::vector<Sv> norm_clean_words(Sv text) {
  // The results are views into the argument, so the caller must keep that text alive while using
  // them.
  std::vector<Sv> out;
  for (Sv raw : raw_words(text)) {
    Sv w = trim_to_alnum_hyphen_apostrophe(raw);
    // Turns "it's" into "it" and "what's" into "what", so contractions still hit the word tables.
    if (w.ends_with("'s")) w.remove_suffix(2);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::string context_template(Sv previous, Sv question) {
  std::string out = "In the context of the previous question \"";
  out += previous;
  out += "\", ";
  out += question;
  return out;
}

using questions_detail::ascii_iequals;

Sv trim_trailing(Sv w, Sv set) {
  while (!w.empty() && set.find(w.back()) != Sv::npos) w.remove_suffix(1);
  return w;
}

// Continuation bytes in UTF-8 have the form 10xxxxxx; any other byte starts a character. Both ends
// of the text count as boundaries.
bool on_boundary(Sv s, std::size_t at) {
  return at == 0 || at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// Finds the pattern in the lower-cased text but cuts the subject from the cased text, so names
// keep their capitals. For "How does TLS work?" the trimmed text has 17 bytes, the prefix 9 and
// the suffix 5, so the middle is 3 bytes, from 9 to 12: "TLS". Gives nullopt when no pattern
// yields a usable subject.
std::optional<std::string> previous_subject(Sv p) {
  const std::string folded = fold_question_text(p);
  const Sv P = trim_white_space(trim_trailing(trim_white_space(folded), "!.?"));
  const std::string lower = to_lowercase(P);
  for (const SubjectPattern& pattern : SUBJECT_PATTERNS) {
    const Sv l = lower;
    if (!l.starts_with(pattern.prefix)) continue;
    // The length check stops prefix and suffix from sharing a space. "how does work" has 13 bytes
    // and matches both ends, but they need 14, and the subtraction below would wrap around.
    if (!pattern.suffix.empty() &&
        (l.size() < pattern.prefix.size() + pattern.suffix.size() || !l.ends_with(pattern.suffix)))
      continue;
    // Lower-casing can change the byte length of a character, so offsets in one text need not fit
    // the other. The cut is measured back from the end of the cased text and dropped if it would
    // start or stop inside a character.
    const std::size_t middle = l.size() - pattern.prefix.size() - pattern.suffix.size();
    if (P.size() < pattern.suffix.size() + middle) continue;
    const std::size_t end = P.size() - pattern.suffix.size();
    const std::size_t start = end - middle;
    if (!on_boundary(P, start) || !on_boundary(P, end)) continue;
    const Sv subject = trim_white_space(P.substr(start, middle));
    const DetectionWords words = raw_words(subject);
    // Accepts one to five words; anything longer is more likely a clause than a name.
    if (words.empty() || words.size() > 5) continue;
    bool stop = false;
    for (Sv w : words)
      if (in_table(SUBJECT_STOP_WORDS, to_lowercase(w))) stop = true;
    if (!stop) return std::string(subject);
  }
  return std::nullopt;
}

}  // namespace

// Changes text only if it has an upper-case letter and no lower-case one; other text comes back as
// it was. "HOW DOES T L S WORK?" is lower-cased, its spaced letters are joined into "TLS", and the
// sentence start is raised, giving "How does TLS work?".
std::string fold_question_text(Sv text) {
  bool lower = false;
  bool upper = false;
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    lower = lower || is_lower_letter(c);
    upper = upper || is_upper_letter(c);
  });
  if (text.empty() || lower || !upper) return std::string(text);

  const std::string lowered = to_lowercase(text);
  std::vector<Sv> pieces;
  // Splits at every single space and keeps empty pieces, so joining them again restores repeated
  // spaces.
  for (std::size_t start = 0;;) {
    const std::size_t space = lowered.find(' ', start);
    pieces.push_back(Sv(lowered).substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size();) {
    const Sv piece = pieces[i];
    // A lone letter is joined only when another one follows, which leaves the article in "a
    // server" alone.
    if (single_letter(piece) && i + 1 < pieces.size() &&
        (single_letter(pieces[i + 1]) || letter_with_punctuation(pieces[i + 1]))) {
      std::string run;
      std::size_t j = i;
      while (j < pieces.size() && single_letter(pieces[j])) append_upper(run, pieces[j++]);
      // A letter carrying punctuation closes the run and keeps its mark, so "t l s?" becomes
      // "TLS?".
      if (j < pieces.size() && letter_with_punctuation(pieces[j])) {
        const Sv core = without_trailing_punctuation(pieces[j]);
        append_upper(run, core);
        run += pieces[j].substr(core.size());
        ++j;
      }
      out.push_back(std::move(run));
      i = j;
      continue;
    }
    // Lower-casing also hit the pronoun "I", so it is restored here, including contractions with a
    // straight or curly apostrophe.
    if (piece == "i") {
      out.emplace_back("I");
    } else if (piece.starts_with("i'") || piece.starts_with("i\u2019")) {
      out.push_back("I" + std::string(piece.substr(1)));
    } else {
      out.emplace_back(piece);
    }
    ++i;
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += ' ';
    joined += out[i];
  }
  std::string result;
  // Set at the beginning and after ".", "!" or "?". White space leaves it set, while any other
  // character clears it, so the "5" in "1.5 gb" prevents a capital on "gb".
  bool start = true;
  for_each_char(joined, [&](char32_t c, std::size_t at, std::size_t len) {
    if (start && is_letter(c)) {
      append_utf8(result, first_uppercase_char(c));
      start = false;
      return;
    }
    if (c == U'.' || c == U'!' || c == U'?') {
      start = true;
    } else if (!is_white_space(c)) {
      start = false;
    }
    result.append(joined, at, len);
  });
  return result;
}

// Detects wording that points back without needing the previous question itself. The checks run
// from fixed openers and phrases, through ordinals, to very short questions, and any hit is
// enough.
bool resolve_back_reference(Sv question) {
  const std::string L = to_lowercase(end_punctuation_trim(question));
  std::size_t pos = 0;
  if (in_table(BACK_REFERENCE_OPENERS, next_raw_word(L, pos))) return true;
  for (Sv phrase : BACK_REFERENCE_PHRASES)
    if (L.find(phrase) != std::string::npos) return true;
  std::vector<Sv> hyphen;
  for (Sv raw : raw_words(L)) hyphen.push_back(trim_to_alnum_hyphen(raw));
  // "the second" counts at the end of the question or before a listed noun, as in "the second
  // option"; "the first release" does not.
  for (std::size_t i = 0; i + 1 < hyphen.size(); ++i)
    if (hyphen[i] == "the" && in_table(ORDINAL_REFERENCE_WORDS, hyphen[i + 1]) &&
        (i + 2 == hyphen.size() || in_table(ORDINAL_REFERENCE_NOUNS, hyphen[i + 2])))
      return true;
  if (in_table(FOLLOW_UP_EXACT, L)) return true;
  const std::vector<Sv> clean = norm_clean_words(L);
  // Beyond three words a question is assumed to say enough by itself. With one or two words the
  // lead word alone decides, so "why postgres" is a follow-up.
  if (clean.empty() || clean.size() > 3) return false;
  if (clean.size() == 3)
    for (Sv w : clean)
      if (in_table(SHORT_FOLLOW_UP_AUXILIARIES, w)) return false;
  return in_table(SHORT_FOLLOW_UP_LEADS, clean[0]);
}

// Needs text in its original or folded case. The first word is skipped because a sentence start is
// capitalised anyway, and "I" is excluded because it names nothing.
bool has_capitalised_word_after_first(Sv text) {
  const std::vector<Sv> words = norm_clean_words(text);
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] != "I" && is_upper_letter(decode_utf8(words[i], 0).cp)) return true;
  return false;
}

// Strong signs of a follow-up are tested before the check for capitalised words. After that check
// a name makes the question self-contained, so a pronoun beside it is taken to refer to that name.
// Folding must come first, or a question in all capitals would seem full of names.
bool resolve_pronouns(Sv question, std::optional<Sv> previous) {
  const std::string folded = fold_question_text(question);
  const Sv q = trim_white_space(folded);
  if (!previous || q.empty()) return false;
  if (resolve_back_reference(q)) return true;
  const std::string lower = to_lowercase(end_punctuation_trim(q));
  const std::vector<Sv> W = norm_clean_words(lower);
  if (!W.empty() && in_table(FOLLOW_UP_FIRST_WORDS, W[0])) return true;
  if (W.size() >= 2 && (W[0] == "what" || W[0] == "how") && W[1] == "about") return true;
  if (has_capitalised_word_after_first(q)) return false;
  for (std::size_t i = 0; i < W.size(); ++i) {
    const Sv w = W[i];
    const bool last = i + 1 == W.size();
    if (in_table(REFERRING_PRONOUNS, w)) return true;
    // "last one" and "next one" at the start ask for another item, so they do not count as a
    // reference.
    if (w == "one" && !(i == 1 && (W[0] == "last" || W[0] == "next"))) return true;
    // Testing for the last word first keeps the look at the following word in range.
    if ((w == "each" || w == "both") && (last || W[i + 1] == "of")) return true;
    if (w == "that" || w == "this") {
      if (i == 1 && in_table(DEMONSTRATIVE_AUXILIARIES, W[0])) return true;
      if (last) return true;
      if (i > 0 && in_table(DEMONSTRATIVE_GOVERNORS, W[i - 1])) return true;
    }
  }
  return false;
}

// A narrower test than resolve_pronouns: an opening "and", "but" or "also", "what about", "each",
// "both" and a demonstrative inside the sentence do not count here unless the back-reference check
// already caught them.
bool leans_on_previous_question(Sv question, std::optional<Sv> previous) {
  const std::string folded = fold_question_text(question);
  const Sv q = trim_white_space(folded);
  if (!previous || q.empty()) return false;
  if (resolve_back_reference(q)) return true;
  if (has_capitalised_word_after_first(q)) return false;
  const std::string lower = to_lowercase(end_punctuation_trim(q));
  const std::vector<Sv> W = norm_clean_words(lower);
  for (std::size_t i = 0; i < W.size(); ++i) {
    if (in_table(REFERRING_PRONOUNS, W[i])) return true;
    // «next one please» asks for another question, not about the last one.
    if (W[i] == "one" && !(i == 1 && (W[0] == "last" || W[0] == "next"))) return true;
  }
  return false;
}

// Prefers substituting the subject, then quoting the previous question, then returning the text
// unchanged. After "How does TLS work?", the follow-up "And is it fast?" loses its connector, "it"
// becomes "TLS", and the result is "Is TLS fast?". A pronoun that cannot be substituted leads to
// quoting only if resolve_back_reference also holds.
std::string normalize_question(Sv question, std::optional<Sv> previous) {
  const std::string folded = fold_question_text(question);
  const std::string q(trim_white_space(folded));
  if (q.empty() || !previous) return q;
  const std::string p = fold_question_text(*previous);
  if (resolve_pronouns(q, previous)) {
    bool alternative = false;
    // The word views point into this text, so it must outlive the loop.
    const std::string lowered = to_lowercase(q);
    for (Sv w : norm_clean_words(lowered))
      if (in_table(ALTERNATIVE_WORDS, w)) alternative = true;
    // Words such as "another" or "instead" ask for something other than the previous subject, and
    // a capitalised name may be what "it" means, so neither case is substituted.
    if (!alternative && !has_capitalised_word_after_first(q)) {
      if (const std::optional<std::string> subject = previous_subject(p)) {
        DetectionWords words = raw_words(q);
        std::size_t it_count = 0;
        for (Sv w : words)
          if (ascii_iequals(trim_trailing(w, "!,.?"), "it")) ++it_count;
        // With two or more, each "it" might mean something different; with none there is nothing
        // to replace.
        if (it_count == 1) {
          std::size_t first = 0;
          while (first < words.size() && in_table(LEADING_CONNECTORS, to_lowercase(trim_trailing(words[first], ","))))
            ++first;
          std::string result;
          for (std::size_t i = first; i < words.size(); ++i) {
            if (!result.empty()) result += ' ';
            const Sv bare = trim_trailing(words[i], "!,.?");
            if (ascii_iequals(bare, "it")) {
              result += *subject;
              // Puts back the punctuation that was trimmed for the comparison, so "it?" becomes
              // the subject followed by "?".
              result += words[i].substr(bare.size());
            } else {
              result += words[i];
            }
          }
          // Dropping a connector can leave a lower-case start. A first byte of 0x80 or above
          // belongs to a multi-byte character and is left alone.
          if (!result.empty() && static_cast<unsigned char>(result[0]) < 0x80)
            result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
          return result;
        }
      }
    }
  }
  if (resolve_back_reference(q)) return context_template(p, q);
  return q;
}

// Unlike normalize_question, this does not substitute a subject: any reference found by
// resolve_pronouns leads to quoting the whole previous question. An empty question comes back
// empty, since resolve_pronouns rejects it.
std::string contextualize_follow_up(Sv question, std::optional<Sv> previous) {
  const std::string folded = fold_question_text(question);
  const std::string q(trim_white_space(folded));
  if (!previous) return q;
  if (resolve_pronouns(question, previous)) return context_template(fold_question_text(*previous), q);
  return q;
}

// An idiom may stand anywhere in the text, so a longer sentence that contains one also matches.
bool is_rhetorical_idiom(Sv text) {
  const std::string t = normalize_apostrophes(to_lowercase(text));
  for (Sv idiom : RHETORICAL_IDIOMS)
    if (t.find(idiom) != std::string::npos) return true;
  return false;
}

}  // namespace bv::core_algo
