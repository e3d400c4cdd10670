#include "core-algo/policy/questions/heard_question.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/text/unicode.hpp"
#include "policy/questions/ascii_case.hpp"

namespace bv::core_algo {
namespace {

using Sv = std::string_view;

struct HomophoneGroup {
  std::array<Sv, 2> heard;
  std::array<Sv, 2> canonical;
};
constexpr std::array<HomophoneGroup, 2> HOMOPHONE_GROUPS = {{
    {{"cue", "cues"}, {"queue", "queues"}},
    {{"cash", "cashes"}, {"cache", "caches"}},
}};

// A piece of the question: what comes before its first letter or digit, its
// core, and what comes after its last.
struct PieceParts {
  Sv prefix, core, suffix;
};
PieceParts parts(Sv piece) {
  std::size_t first = piece.size();
  std::size_t last = 0;
  for_each_char(piece, [&](char32_t c, std::size_t at, std::size_t len) {
    if (!is_letter_or_digit(c)) return;
    if (first == piece.size()) first = at;
    last = at + len;
  });
  if (first == piece.size()) return {piece, {}, {}};
  return {piece.substr(0, first), piece.substr(first, last - first), piece.substr(last)};
}

std::vector<std::string> split_at_spaces(Sv text) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    pieces.emplace_back(text.substr(start, space == Sv::npos ? Sv::npos : space - start));
    if (space == Sv::npos) break;
    start = space + 1;
  }
  return pieces;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::vector<Sv> alphanumeric_runs(Sv text) {
  std::vector<Sv> runs;
  std::size_t start = Sv::npos;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    if (is_letter_or_digit(c)) {
      if (start == Sv::npos) start = at;
    } else if (start != Sv::npos) {
      runs.push_back(text.substr(start, at - start));
      start = Sv::npos;
    }
  });
  if (start != Sv::npos) runs.push_back(text.substr(start));
  return runs;
}

using questions_detail::ascii_iequals;

bool ascii_letters_only(Sv s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string ascii_upper(Sv s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || is_lowercase(c); }
bool upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || is_uppercase(c); }

void replace_homophones(std::vector<std::string>& pieces, std::span<const Sv> passages) {
  for (const HomophoneGroup& group : HOMOPHONE_GROUPS) {
    bool canonical = false;
    bool heard = false;
    for (Sv passage : passages)
      for (Sv run : alphanumeric_runs(passage)) {
        for (Sv form : group.canonical) canonical = canonical || ascii_iequals(run, form);
        for (Sv form : group.heard) heard = heard || ascii_iequals(run, form);
      }
    if (!canonical || heard) continue;
    for (std::string& piece : pieces) {
      const PieceParts p = parts(piece);
      for (std::size_t i = 0; i < group.heard.size(); ++i)
        if (p.core == group.heard[i]) {
          piece = std::string(p.prefix) + std::string(group.canonical[i]) + std::string(p.suffix);
          break;
        }
    }
  }
}

void merge_acronyms(std::vector<std::string>& pieces, std::span<const Sv> passages) {
  std::set<std::string, std::less<>> acronyms;
  for (Sv passage : passages)
    for (Sv run : alphanumeric_runs(passage))
      if (run.size() >= 2 && run.size() <= 6 && run == ascii_upper(run) && ascii_letters_only(run))
        acronyms.emplace(run);
  if (acronyms.empty()) return;
  for (std::size_t i = 1; i < pieces.size();) {
    const Sv left = pieces[i - 1];
    Sv right = pieces[i];
    const Sv core = parts(right).core;
    const std::size_t cut = core.empty() ? 0 : static_cast<std::size_t>(core.data() + core.size() - right.data());
    const Sv removed = right.substr(cut);
    right = right.substr(0, cut);
    const bool lone = left == "a" || left == "A" || left == "i" || left == "I";
    if (ascii_letters_only(left) && ascii_letters_only(right) && (left.size() == 1 || right.size() == 1) && !lone) {
      const std::string acronym = ascii_upper(std::string(left) + std::string(right));
      if (acronyms.contains(acronym)) {
        pieces[i - 1] = acronym + std::string(removed);
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
}

// A word after the first that already carries a proper-noun capital.
bool speaker_capitalised(Sv text) {
  const DetectionWords words = raw_words(text);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const Sv w = words[i];
    if (w.starts_with("I'") || w.starts_with("I\u2019")) continue;
    bool seen_upper = false;
    bool capitalised = false;
    bool done = false;
    for_each_char(w, [&](char32_t c, std::size_t, std::size_t) {
      if (done || !is_alphabetic(c)) return;
      if (!seen_upper) {
        if (!upper_letter(c)) {
          done = true;
          return;
        }
        seen_upper = true;
        return;
      }
      capitalised = lower_letter(c);
      done = true;
    });
    if (capitalised) return true;
  }
  return false;
}

using FormCounts = std::map<std::string, std::map<std::string, std::size_t>, std::less<>>;

FormCounts written_form_counts(std::span<const Sv> passages) {
  FormCounts counts;
  for (Sv passage : passages) {
    std::size_t start = 0;
    while (start <= passage.size()) {
      const std::size_t nl = passage.find('\n', start);
      Sv line = passage.substr(start, nl == Sv::npos ? Sv::npos : nl - start);
      start = nl == Sv::npos ? passage.size() + 1 : nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (trim_white_space_start(line).starts_with('#')) continue;
      bool sentence_start = true;
      for (Sv word : raw_words(line)) {
        if (word == "*" || word == "+" || word == "-") continue;
        if (word == "|" || word == ".") {
          sentence_start = true;
          continue;
        }
        if (word.size() >= 2 && word.back() == '.' &&
            word.substr(0, word.size() - 1).find_first_not_of("0123456789") == Sv::npos) {
          sentence_start = true;
          continue;
        }
        Sv core = parts(word).core;
        if (core.ends_with("'s")) {
          core.remove_suffix(2);
        } else if (core.ends_with("\u2019s")) {
          core.remove_suffix(4);
        }
        if (!core.empty() && !sentence_start) ++counts[to_lowercase(core)][std::string(core)];
        const char last = word.back();
        if (last == '.' || last == '!' || last == '?' || last == ':') {
          sentence_start = true;
        } else if (!(sentence_start && core.empty())) {
          sentence_start = false;
        }
      }
    }
  }
  return counts;
}

void recase(std::vector<std::string>& pieces, std::span<const Sv> passages) {
  const FormCounts counts = written_form_counts(passages);
  for (std::string& piece : pieces) {
    const PieceParts p = parts(piece);
    Sv core = p.core;
    if (core.size() <= 1) continue;
    Sv possessive;
    if (core.ends_with("'s")) {
      possessive = core.substr(core.size() - 2);
      core.remove_suffix(2);
    }
    if (utf8_char_count(core) < 2) continue;
    bool lowercase_only = true;
    for_each_char(core, [&](char32_t c, std::size_t, std::size_t) {
      if (is_alphabetic(c) && !lower_letter(c)) lowercase_only = false;
    });
    if (!lowercase_only) continue;
    const auto found = counts.find(core);
    if (found == counts.end()) continue;
    std::size_t total = 0;
    const std::string* best = nullptr;
    std::size_t best_count = 0;
    for (const auto& [form, n] : found->second) {
      total += n;
      if (form != core && n > best_count) {  // forms come in byte order: the smallest wins a tie
        best = &form;
        best_count = n;
      }
    }
    if (best && 2 * best_count > total)
      piece = std::string(p.prefix) + *best + std::string(possessive) + std::string(p.suffix);
  }
}

// Only letters and digits, at least one letter.
bool term_base(Sv base) {
  if (base.empty()) return false;
  bool alnum = true;
  bool letter = false;
  for_each_char(base, [&](char32_t c, std::size_t, std::size_t) {
    alnum = alnum && is_letter_or_digit(c);
    letter = letter || is_alphabetic(c);
  });
  return alnum && letter;
}

bool all_chars(Sv s, bool (*keep)(char32_t)) {
  bool ok = true;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { ok = ok && keep(c); });
  return ok;
}

std::vector<Sv> split_on(Sv s, Sv sep) {
  std::vector<Sv> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == Sv::npos ? Sv::npos : at - start));
    if (at == Sv::npos) break;
    start = at + sep.size();
  }
  return out;
}

// The token trimmed at its start to a letter or digit, at its end to a
// letter, digit, "#" or "+".
Sv term_token(Sv token) {
  std::size_t start = 0;
  while (start < token.size()) {
    const Utf8Char c = decode_utf8(token, start);
    if (is_letter_or_digit(c.cp)) break;
    start += c.len;
  }
  std::size_t end = token.size();
  while (end > start) {
    const Utf8Char c = decode_utf8_before(token, end);
    if (is_letter_or_digit(c.cp) || c.cp == U'#' || c.cp == U'+') break;
    end -= c.len;
  }
  return token.substr(start, end - start);
}

std::vector<std::vector<std::string>> spoken_forms(const std::string& lower) {
  const Sv l = lower;
  if (l.ends_with("++") && term_base(l.substr(0, l.size() - 2)))
    return {{std::string(l.substr(0, l.size() - 2)), "plus", "plus"}};
  if (l.ends_with('#') && term_base(l.substr(0, l.size() - 1))) return {{std::string(l.substr(0, l.size() - 1)), "sharp"}};
  if (const std::vector<Sv> parts_ = split_on(l, "::"); parts_.size() >= 2) {
    bool ok = true;
    for (Sv part : parts_)
      ok = ok && !part.empty() && all_chars(part, [](char32_t c) { return is_letter_or_digit(c) || c == U'_'; });
    if (ok) {
      std::vector<std::string> spoken;
      for (Sv part : parts_)
        for (Sv word : split_on(part, "_")) spoken.emplace_back(word);
      return {spoken};
    }
  }
  if (const std::vector<Sv> dotted = split_on(l, "."); dotted.size() == 2) {
    auto fits = [](Sv part) { return part.size() >= 2 && all_chars(part, [](char32_t c) { return is_alphabetic(c); }); };
    if (fits(dotted[0]) && fits(dotted[1]))
      return {{std::string(dotted[0]), std::string(dotted[1])},
              {std::string(dotted[0]), "dot", std::string(dotted[1])}};
  }
  return {};
}

std::string lower_core(Sv piece) { return to_lowercase(parts(piece).core); }

void replace_spoken_terms(std::vector<std::string>& pieces, const std::vector<SpokenTerm>& terms) {
  std::vector<std::string> out;
  std::vector<std::string> cores;
  for (const std::string& piece : pieces) cores.push_back(lower_core(piece));
  for (std::size_t i = 0; i < pieces.size();) {
    const SpokenTerm* match = nullptr;
    for (const SpokenTerm& term : terms) {
      const std::size_t n = term.spoken.size();
      if (i + n > pieces.size()) continue;
      if (std::equal(term.spoken.begin(), term.spoken.end(), cores.begin() + static_cast<std::ptrdiff_t>(i))) {
        match = &term;
        break;
      }
    }
    if (!match) {
      out.push_back(std::move(pieces[i++]));
      continue;
    }
    const std::size_t last = i + match->spoken.size() - 1;
    out.push_back(std::string(parts(pieces[i]).prefix) + match->written + std::string(parts(pieces[last]).suffix));
    i = last + 1;
  }
  pieces = std::move(out);
}

void join_split_words(std::vector<std::string>& pieces, std::span<const Sv> passages) {
  std::set<std::string, std::less<>> vocabulary;
  std::string phrase_text;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (i) phrase_text += ' ';
    phrase_text += passages[i];
    for (Sv run : alphanumeric_runs(passages[i]))
      if (run.size() > 4 && all_chars(run, [](char32_t c) { return is_alphabetic(c) && lower_letter(c); }))
        vocabulary.emplace(run);
  }
  phrase_text = to_lowercase(phrase_text);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < pieces.size();) {
    if (k + 1 < pieces.size()) {
      const std::string a = lower_core(pieces[k]);
      const std::string b = lower_core(pieces[k + 1]);
      if (a.size() >= 2 && b.size() >= 2 && a.size() == pieces[k].size() && vocabulary.contains(a + b) &&
          phrase_text.find(a + " " + b) == std::string::npos) {
        out.push_back(a + b + std::string(parts(pieces[k + 1]).suffix));
        k += 2;
        continue;
      }
    }
    out.push_back(std::move(pieces[k++]));
  }
  pieces = std::move(out);
}

}  // namespace

std::vector<SpokenTerm> harvest_spoken_terms(std::span<const Sv> passages) {
  std::vector<SpokenTerm> terms;
  for (Sv passage : passages)
    for (Sv token : raw_words(passage)) {
      const Sv written = term_token(token);
      if (written.empty()) continue;
      for (std::vector<std::string>& spoken : spoken_forms(to_lowercase(written))) {
        const bool seen = std::any_of(terms.begin(), terms.end(), [&](const SpokenTerm& t) { return t.spoken == spoken; });
        if (!seen) terms.push_back({std::string(written), std::move(spoken)});
      }
    }
  return terms;
}

std::string normalize_heard_question(Sv question, std::span<const Sv> passages) {
  if (passages.empty()) return std::string(question);
  std::vector<std::string> pieces = split_at_spaces(question);
  replace_spoken_terms(pieces, harvest_spoken_terms(passages));
  join_split_words(pieces, passages);
  return join_pieces(pieces);
}

std::string homophone_canonical_form(Sv question, std::span<const Sv> passages) {
  if (passages.empty()) return std::string(question);
  std::vector<std::string> pieces = split_at_spaces(question);
  replace_homophones(pieces, passages);
  merge_acronyms(pieces, passages);
  const std::string after = join_pieces(pieces);
  if (speaker_capitalised(after)) return after;
  recase(pieces, passages);
  return join_pieces(pieces);
}

}  // namespace bv::core_algo
