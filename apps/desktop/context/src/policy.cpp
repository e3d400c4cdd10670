#include "context/policy.hpp"

#include <algorithm>
#include <vector>

namespace bv::context {

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Directives keep the configured order so the header reads like the policy.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (true) {
    const auto semi = policy.find(';');
    const std::string_view piece = trim(policy.substr(0, semi));
    if (!piece.empty()) {
      Directive d;
      std::size_t start = 0;
      bool first = true;
      while (start <= piece.size()) {
        const auto sp = piece.find(' ', start);
        const std::string_view word = piece.substr(start, sp == std::string_view::npos ? sp : sp - start);
        if (first) d.name = std::string(word);
        else if (!word.empty()) d.sources.emplace_back(word);
        first = false;
        if (sp == std::string_view::npos) break;
        start = sp + 1;
      }
      auto same = std::find_if(out.begin(), out.end(), [&](const Directive& o) { return o.name == d.name; });
      if (same != out.end()) *same = std::move(d);
      else out.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

// Replaces every placeholder with a fresh nonce; false when randomness fails.
bool replace_nonces(std::string& page, std::string_view placeholder, const RandomSource& random,
                    std::vector<std::string>& nonces) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = page.find(placeholder, from);
    if (at == std::string::npos) break;
    const auto n = random();
    if (!n) return false;
    nonces.push_back(std::to_string(*n));
    out.append(page, from, at - from);
    out += nonces.back();
    from = at + placeholder.size();
  }
  if (nonces.empty()) return true;
  out.append(page, from, std::string::npos);
  page = std::move(out);
  return true;
}

void extend(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
            const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    it = std::prev(policy.end());
  }
  auto& src = it->sources;
  if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.emplace_back("'self'");
  for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
  for (auto h : hashes) src.emplace_back(h);
}

}  // namespace

bv::Result<PagePolicy> apply_page_policy(const SecuritySettings& security, std::span<const HashSource> sources,
                                         std::string_view page, const RandomSource& random) {
  std::vector<Directive> policy = parse_policy(security.content_policy);
  std::vector<std::string_view> scripts, styles;
  for (const auto& s : sources) (s.kind == HashKind::Script ? scripts : styles).push_back(s.source);

  PagePolicy out;
  out.body = std::string(page);
  struct Pass {
    std::string_view directive, placeholder;
    const std::vector<std::string_view>* hashes;
  };
  const Pass passes[] = {{"script-src", kScriptNoncePlaceholder, &scripts},
                         {"style-src", kStyleNoncePlaceholder, &styles}};
  for (const auto& pass : passes) {
    if (exempts(security.policy_rewrite_exemptions, pass.directive)) continue;
    std::vector<std::string> nonces;
    if (!replace_nonces(out.body, pass.placeholder, random, nonces)) return bv::fail("failed to get random bytes");
    extend(policy, pass.directive, nonces, *pass.hashes);
  }
  for (const auto& d : policy) {
    if (!out.header.empty()) out.header += "; ";
    out.header += d.name;
    for (const auto& s : d.sources) {
      out.header += ' ';
      out.header += s;
    }
  }
  return out;
}

}  // namespace bv::context
