/*
 * Reads and writes files whole and in binary, so that tests can compare exact bytes, and makes
 * keys and contents from fixed formulas, so that each run gets the same ones.
 */
#pragma once
// Test helpers shared by the two store libraries: a private temporary folder,
// a fixed key, and whole-file reads and writes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/temp_dir.hpp"
#include "kept-conversations/sealed_file.hpp"

namespace bv::store_test {

using TempDir = bv::testing::TempDir;

// Bytes wrap at 256: with seed 7, key[1] is 20 and key[20] is 267 - 256 = 11.
inline std::vector<std::uint8_t> test_key(std::uint8_t seed = 7) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

inline kept_conversations::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline kept_conversations::Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  kept_conversations::Bytes out(n);
  // i * 31 alone repeats every 256 bytes; i >> 8 moves each block on by one (byte 0 is 1, byte 256
  // is 2), so swapped blocks differ.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, leaving the permissions.
  return st.st_mode & 0777;
}

// Flips one bit of a file in place.
inline void flip_bit(const std::filesystem::path& p, std::size_t byte, int bit = 0) {
  std::string s = read_text(p);
  // at() throws when `byte` lies past the end.
  s.at(byte) = static_cast<char>(s.at(byte) ^ (1 << bit));
  write_text(p, s);
}

}  // namespace bv::store_test
