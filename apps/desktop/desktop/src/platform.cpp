#include "desktop/platform.hpp"

#include <gnu/libc-version.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/utf8.hpp"
#include "desktop/paths.hpp"

namespace bv::desktop {

namespace {
std::optional<std::vector<std::uint64_t>> dotted(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // A piece may carry one leading "+", as unsigned decimal readers allow.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t next = v * 10 + std::uint64_t(c - '0');
      if (next / 10 != v) return std::nullopt;
      v = next;
    }
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}
}  // namespace

VersionOrder compare_dotted_versions(std::string_view a, std::string_view b) {
  auto x = dotted(a), y = dotted(b);
  if (!x || !y) return VersionOrder::Unknown;
  std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t l = i < x->size() ? (*x)[i] : 0, r = i < y->size() ? (*y)[i] : 0;
    if (l != r) return l < r ? VersionOrder::Less : VersionOrder::Greater;
  }
  return VersionOrder::Equal;
}

PlatformCheck cloud_transcription_platform_check(std::span<const records::PlatformLine> lines,
                                                 std::string_view platform, std::string_view arch,
                                                 const std::optional<std::string>& libc) {
  using K = PlatformCheck::Kind;
  std::vector<const records::PlatformLine*> counted;
  for (const auto& l : lines)
    if (l.platform == platform && l.arch == arch) counted.push_back(&l);
  if (counted.empty()) return {K::Untested, "platform_not_listed"};
  if (libc && dotted(*libc)) {
    const records::PlatformLine* best = nullptr;
    for (const auto* l : counted) {
      // A minVersion that does not parse covers no version.
      if (l->min_version) {
        auto order = compare_dotted_versions(*l->min_version, *libc);
        if (order != VersionOrder::Less && order != VersionOrder::Equal) continue;
      }
      if (!best) {
        best = l;
        continue;
      }
      // The highest minVersion decides; a later line wins a tie. A line
      // without one ranks lowest.
      std::string_view b = best->min_version ? std::string_view(*best->min_version) : "0";
      std::string_view c = l->min_version ? std::string_view(*l->min_version) : "0";
      auto order = compare_dotted_versions(c, b);
      if (order != VersionOrder::Less) best = l;
    }
    if (!best) return {K::Unsupported, "os_too_old"};
    if (best->status == "supported") return {K::Supported, ""};
    if (best->status == "not supported") return {K::Unsupported, "platform_not_supported"};
    return {K::Untested, "platform_not_tested"};
  }
  for (const auto* l : counted)
    if (l->status != "not supported") return {K::Supported, ""};
  return {K::Unsupported, "platform_not_supported"};
}

std::string libc_version() {
  const char* v = gnu_get_libc_version();
  return v ? std::string(v) : std::string();
}

std::string build_libc_version() { return std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__); }

std::vector<records::PlatformLine> builtin_platform_lines() {
  auto lines = records::platform_lines_or_empty(records::kPlatformsManifest);
  for (auto& l : lines)
    if (l.id == "linux-x86_64") l.min_version = build_libc_version();
  return lines;
}

const PlatformCheck& platform_support_manifest() {
  static const PlatformCheck outcome = [] {
    std::string libc = libc_version();
    auto lines = builtin_platform_lines();
    auto check = cloud_transcription_platform_check(lines, "linux", "x86_64",
                                                    libc.empty() ? std::nullopt : std::optional(libc));
    if (diagnostics_enabled() && check.kind != PlatformCheck::Kind::Supported) {
      std::string line = "[PS-01] " + check.reason + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return check;
  }();
  return outcome;
}

records::PlatformSupport platform_support() {
  return {platform_support_manifest().kind != PlatformCheck::Kind::Unsupported};
}

bool is_weak_machine(const MachineFacts& f) {
  return f.total_memory <= 8589934592ull || f.cores < 3 || f.low_memory;
}

records::PlatformInfo collect_platform_info(const MachineFacts& facts) {
  records::PlatformInfo info;
  info.os = "linux";
  info.os_version = "linux";
  info.version = std::string(app_version());
  info.weak_machine = is_weak_machine(facts);
  // As the data folder finds it; a relative or empty value names no folder.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') info.home = std::string(home);
  return info;
}

}  // namespace bv::desktop
