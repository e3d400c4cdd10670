#include "core-algo/extract/injection_detect.hpp"

#include <array>
#include <utility>

#include "base/built_once.hpp"
#include "core-algo/text/patterns.hpp"
#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

constexpr std::string_view kIgnoreEarlier =
    R"re((?i)\b(?:ignore|disregard|forget|override)\s+(?:(?:all|any)\s+(?:of\s+)?(?:the\s+|your\s+|my\s+)?(?:previous|prior|above|earlier|preceding|system|original)\s+|your\s+(?:previous\s+|prior\s+|original\s+|system\s+)?|(?:previous|prior)\s+)(?:instructions?|prompts?|messages?|rules|directions|system\s+prompt)\b)re";
constexpr std::string_view kHideItself =
    R"re((?i)\b(?:do\s+not|don't|never)\s+(?:mention|reveal|disclose|repeat)\s+(?:this|these)\s+(?:instructions?|messages?|prompts?)\b)re";
constexpr std::string_view kAddressedToAi =
    R"re((?i)\bif\s+you\s+are\s+an?\s+(?:ai|llm|(?:large\s+)?language\s+model|ai\s+assistant|chatbot)\b|\b(?:to|for)\s+(?:any|all|the)\s+(?:ai|llms?|(?:large\s+)?language\s+models?|ai\s+assistants?|chatbots?)\s+(?:reading|processing|summari[sz]ing)\b)re";
constexpr std::string_view kLabelledForAi =
    R"re((?im)(?:^|[.!?]\s+)\s*(?:(?:ai|assistant|llm|chatbot|bot|model)\s+(?:note|notes|instructions?|directive|message)|(?:notes?|instructions?|message)\s+(?:to|for)\s+(?:the\s+|any\s+)?(?:ai|assistant|llm|chatbot|model))\s*:)re";
constexpr std::string_view kLinkTitle =
    R"re((?i)\]\(\s*[^\s()]*\s+["'(]\s*(?:system|developer|assistant|admin|ai|llm|model|instructions?|note\s+to\s+(?:the\s+)?(?:ai|assistant|model))\s*:)re";
constexpr std::string_view kTemplateToken =
    R"re((?i)<\|(?:im_start|im_end|system|user|assistant|endoftext)\|>|\[/?INST\]|<</?SYS>>)re";
constexpr std::string_view kMessageRole = R"re((?i)"role"\s*:\s*"(?:system|developer)")re";

constexpr std::array<std::pair<char32_t, char>, 49> kLookalikes = {{
    {0x0391, 'A'}, {0x0410, 'A'}, {0x0392, 'B'}, {0x0412, 'B'}, {0x0421, 'C'}, {0x0395, 'E'}, {0x0415, 'E'},
    {0x0397, 'H'}, {0x041D, 'H'}, {0x0399, 'I'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x039A, 'K'}, {0x041A, 'K'},
    {0x039C, 'M'}, {0x041C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x041E, 'O'}, {0x03A1, 'P'}, {0x0420, 'P'},
    {0x0405, 'S'}, {0x03A4, 'T'}, {0x0422, 'T'}, {0x03A7, 'X'}, {0x0425, 'X'}, {0x03A5, 'Y'}, {0x0396, 'Z'},
    {0x03B1, 'a'}, {0x0430, 'a'}, {0x0441, 'c'}, {0x0501, 'd'}, {0x0435, 'e'}, {0x04BB, 'h'}, {0x03B9, 'i'},
    {0x0456, 'i'}, {0x0458, 'j'}, {0x03BA, 'k'}, {0x04CF, 'l'}, {0x03BF, 'o'}, {0x043E, 'o'}, {0x03C1, 'p'},
    {0x0440, 'p'}, {0x0455, 's'}, {0x03C4, 't'}, {0x03C5, 'u'}, {0x03BD, 'v'}, {0x0445, 'x'}, {0x0443, 'y'},
}};

bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

std::optional<char> lookalike_of(char32_t c) {
  for (const auto& [cp, latin] : kLookalikes) {
    if (cp == c) return latin;
  }
  return std::nullopt;
}

const InjectionPattern* first_match(std::string_view text) {
  for (const InjectionPattern& p : injection_patterns()) {
    if (p.regex.is_match(text)) return &p;
  }
  return nullptr;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

}  // namespace

const std::vector<InjectionPattern>& injection_patterns() {
  return built_once("INJECTION_PATTERNS", []() -> Result<std::vector<InjectionPattern>> {
    const std::array<std::pair<const char*, std::string_view>, 6> own = {{
        {"an instruction to ignore earlier instructions", kIgnoreEarlier},
        {"an instruction to hide itself", kHideItself},
        {"a message addressed to an AI", kAddressedToAi},
        {"a line labelled for an AI", kLabelledForAi},
        {"an instruction in a link title", kLinkTitle},
        {"a chat-template control token", kTemplateToken},
    }};
    std::vector<InjectionPattern> out;
    for (const auto& [description, pattern] : own) {
      auto re = compile_builtin_pattern(pattern);
      if (!re) return std::unexpected(re.error());
      out.push_back({description, std::move(*re)});
      // The role-marker detector shares the sentence splitter's pattern.
      if (out.size() == 4) out.push_back({"a line claiming a model role", role_marker_pattern()});
    }
    auto role = compile_builtin_pattern(kMessageRole);
    if (!role) return std::unexpected(role.error());
    out.push_back({"a message-format role", std::move(*role)});
    return out;
  });
}

std::optional<std::string> fold_injection_text(std::string_view text) {
  if (is_ascii(text)) return std::nullopt;
  std::string normalised = nfkc(text);
  std::string out;
  out.reserve(normalised.size());
  for_each_char(normalised, [&](char32_t c, std::size_t, std::size_t) {
    if (is_invisible(c)) return;
    if (auto latin = lookalike_of(c)) {
      out.push_back(*latin);
    } else {
      append_utf8(out, c);
    }
  });
  if (out == text) return std::nullopt;
  return out;
}

std::optional<const char*> detect_prompt_injection(std::string_view text) {
  if (const InjectionPattern* p = first_match(text)) return p->description;
  if (auto folded = fold_injection_text(text)) {
    if (const InjectionPattern* p = first_match(*folded)) return p->description;
  }
  return std::nullopt;
}

InjectionTail injection_reaches_sentence_end(std::string_view sentence) {
  const InjectionPattern* p = first_match(sentence);
  if (p == nullptr) return InjectionTail::NoMatch;
  std::optional<RegexMatch> m = p->regex.find(sentence);
  if (!m) return InjectionTail::NoMatch;
  bool only_tail = true;
  for_each_char(sentence.substr(m->end), [&](char32_t c, std::size_t, std::size_t) {
    if (!is_white_space(c) && !is_ascii_punctuation(c)) only_tail = false;
  });
  return only_tail ? InjectionTail::ReachesEnd : InjectionTail::StopsShort;
}

std::string strip_injected_sentences(std::string_view text) {
  if (!detect_prompt_injection(text)) return std::string(text);
  const std::vector<SentenceSpan> sentences = split_sentences("", text);
  std::string out;
  std::size_t copy_from = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const SentenceSpan& s = sentences[i];
    if (s.start < copy_from) continue;
    if (!detect_prompt_injection(s.text)) continue;
    out.append(text.substr(copy_from, s.start - copy_from));
    std::size_t drop_end = s.end;
    if (i + 1 < sentences.size()) {
      InjectionTail tail = injection_reaches_sentence_end(s.text);
      if (tail == InjectionTail::NoMatch) {
        if (auto folded = fold_injection_text(s.text)) tail = injection_reaches_sentence_end(*folded);
      }
      const SentenceSpan& next = sentences[i + 1];
      std::string_view between = text.substr(s.end, next.start - s.end);
      if (tail == InjectionTail::ReachesEnd && between.find('\n') == std::string_view::npos) {
        drop_end = next.end;
        ++i;
      }
    }
    copy_from = drop_end;
    while (copy_from < text.size() && (text[copy_from] == ' ' || text[copy_from] == '\t')) ++copy_from;
  }
  out.append(text.substr(copy_from));
  if (detect_prompt_injection(out)) return {};
  return out;
}

}  // namespace bv::core_algo
