#pragma once
// Small yes-or-no tests, counts and character rewrites shared by the answer
// checks, the instant answers, the code chunker and the question
// normaliser. A letter or digit is Unicode Alphabetic or of category Nd, Nl
// or No. Pure functions over borrowed text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/extract/code_readability.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

inline constexpr std::array<std::string_view, 90> COMMON_CODE_ABBREVIATIONS = {
    "ctx",  "req",  "res",  "err",  "cfg",  "conf", "idx",   "msg",    "src",  "dst",  "buf",   "len",  "num",
    "str",  "tmp",  "fmt",  "env",  "args", "arg",  "param", "params", "val",  "vals", "obj",   "elem", "el",
    "btn",  "img",  "url",  "uri",  "api",  "db",   "sql",   "http",   "json", "xml",  "html",  "css",  "dom",
    "ui",   "id",   "ids",  "uid",  "uuid", "ts",   "js",    "rs",     "py",   "cb",   "prev",  "curr", "cur",
    "init", "ptr",  "refs", "iter", "acc",  "auth", "admin", "sync",   "util", "utils", "io",   "os",   "fs",
    "ws",   "rpc",  "grpc", "jwt",  "otp",  "pid",  "tid",   "gen",    "max",  "min",  "avg",   "sum",  "cnt",
    "pos",  "dir",  "doc",  "docs", "repo", "app",  "sess",  "svc",    "srv",  "cli",  "kv",    "qs"};

// A sentence (paragraphs cut at "\n\n", sentences at ". ") that holds the
// anchor as a whole word and mentions the second word in some form
// (text_mentions_word_form).
bool passage_has_matching_sentence(std::string_view passage, std::string_view anchor, std::string_view word);
// Some piece of the identifier's space-separated words, cut at ASCII digits,
// is a vocabulary word or a common code abbreviation.
bool identifier_has_known_word(std::string_view words, const CodeVocabulary& vocabulary);
// Some line of some passage ("\n" ends a line, a "\r" before it is dropped)
// uses the word mid-sentence (has_word_mid_sentence).
bool passages_have_word_mid_sentence(std::span<const InstantAnswerPassage> passages, std::string_view word);
// A trimmed line that imports: ")", "use", "import", "package", "#include",
// "from ... import ...", or a quoted path inside an import block.
bool is_import_line(std::string_view line);
// Some line, trimmed, is neither empty nor an import line.
bool has_non_import_line(std::span<const std::string_view> lines);
// Some word is a whole phrase of strictly more than half of the texts.
bool word_in_most_texts(std::span<const std::string_view> words, std::span<const std::string_view> texts);
// How many texts have a capitalised name run equal to the name ignoring ASCII case.
std::size_t count_texts_naming(std::span<const std::string_view> texts, std::string_view name);
// The largest of the floor and each text's content-word overlap with the set.
std::size_t max_word_set_overlap(std::span<const std::string_view> texts, const WordSet& words, std::size_t floor);

// Letters, digits, '#', '+' and '-' kept; every other character one space.
std::string keep_term_characters(std::string_view text);
// The first letter after a sentence end ('!', '.', '?') capitalised; white
// space keeps the pending capital, anything else cancels it.
std::string capitalise_sentence_starts(std::string_view text, bool start);
// Every word that is "it" (ASCII case-free) before its trailing "!,.?"
// becomes the subject followed by that punctuation.
std::vector<std::string> substitute_it_pronoun(std::span<const std::string_view> words, std::string_view subject);
// Two lowercase hexadecimal digits per byte, appended.
void push_lower_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace bv::core_algo
