#pragma once
// The walk's built-in lists; all comparisons are exact and case-sensitive.
#include <algorithm>
#include <array>
#include <string_view>

namespace bv::folder_index {

// Generated and dependency directories: never entered, never watched.
inline constexpr std::array<std::string_view, 12> kDirectoryDenylist = {
    "node_modules", ".git", "dist", "build", "target", ".venv",
    "venv", "__pycache__", ".next", ".nuxt", ".cache", "coverage"};

inline constexpr std::array<std::string_view, 7> kLockFiles = {
    "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "Cargo.lock", "poetry.lock", "Gemfile.lock", "composer.lock"};

inline constexpr std::array<std::string_view, 3> kBundleSuffixes = {".min.js", ".min.css", ".bundle.js"};

inline constexpr std::array<std::string_view, 4> kSecretPrefixes = {".env", "id_rsa", "id_ed25519", "id_ecdsa"};
inline constexpr std::array<std::string_view, 4> kSecretSuffixes = {".pem", ".pfx", ".p12", ".key"};

inline bool denylisted_directory(std::string_view name) {
  return std::find(kDirectoryDenylist.begin(), kDirectoryDenylist.end(), name) != kDirectoryDenylist.end();
}

// The extension as the kind tables read it: after the last dot, never for a
// name that is only a dot file.
inline std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace bv::folder_index
