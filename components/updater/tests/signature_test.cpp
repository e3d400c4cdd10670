#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/base64.hpp"
#include "own_minisign.hpp"
#include "test-support/minisign.hpp"
#include "updater/updater.hpp"

namespace bv::updater {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::OwnKeyPair;

constexpr const char* kKeyBad = "the update key is not valid";
constexpr const char* kSigBad = "the update signature is not valid";
constexpr const char* kMismatch = "the update does not match its signature";
constexpr const char* kNoVersion = "the signature names no version";
constexpr const char* kDiffers = "the signed version differs from the offered version";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using bv::testing::minisign;

std::string b64(const std::string& s) { return bv::base64_encode(s); }

class UpdateSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("bv-updater-sig-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      ASSERT_EQ(minisign({"-G", "-W", "-f", "-p", (dir_ / (std::string(name) + ".pub")).string(), "-s",
                          (dir_ / (std::string(name) + ".sec")).string()}),
                0)
          << "minisign -G failed";
    }
    archive_ = "the archive bytes\n";
    for (int i = 0; i < 5000; ++i) archive_.push_back(static_cast<char>(i * 31));
    write_file(dir_ / "archive", archive_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A signature of the archive by minisign, as the feed carries it.
  static std::string tool_sign(const std::string& trusted, const char* key = "a", bool legacy = false) {
    const auto sig = dir_ / "archive.minisig";
    std::vector<std::string> args{"-S", "-s", (dir_ / (std::string(key) + ".sec")).string(), "-m",
                                  (dir_ / "archive").string(), "-x", sig.string(), "-t", trusted};
    if (legacy) args.push_back("-l");
    EXPECT_EQ(minisign(args), 0);
    return read_file(sig);
  }
  static std::string key(const char* name = "a") { return read_file(dir_ / (std::string(name) + ".pub")); }

  static UpdateResult<void> verify(const std::string& archive, const std::string& sig_text,
                                   const std::string& key_text, std::string_view version = "1.4.0") {
    return verify_update_signature(bytes_of(archive), b64(sig_text), b64(key_text), version);
  }
  static void expect_error(const UpdateResult<void>& r, const char* message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdateError{UpdateErrorKind::BadSignature, message}));
  }

  static inline fs::path dir_;
  static inline std::string archive_;
};

TEST_F(UpdateSignature, PreHashedToolSignaturePasses) {
  const auto r = verify(archive_, tool_sign("timestamp:1\tfile:a.tar.gz\tversion:1.4.0"), key());
  EXPECT_TRUE(r.has_value()) << r.error().fmt();
}

TEST_F(UpdateSignature, WhatDoesNotMatchIsRefused) {
  const std::string good = tool_sign("version:1.4.0");
  std::string changed_archive = archive_;
  changed_archive[100] ^= 0x01;
  std::string altered_comment = good;
  altered_comment.replace(altered_comment.find("version:1.4.0"), 13, "version:1.4.1");
  struct Case {
    const char* name;
    std::string archive, sig, key;
  } cases[] = {
      {"legacy signature", archive_, tool_sign("version:1.4.0", "a", true), key()},
      {"another key", archive_, tool_sign("version:1.4.0", "b"), key()},
      {"changed archive byte", changed_archive, good, key()},
      {"trusted comment altered", archive_, altered_comment, key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(verify(c.archive, c.sig, c.key, c.name == std::string("trusted comment altered") ? "1.4.1" : "1.4.0"),
                 kMismatch);
  }
}

TEST_F(UpdateSignature, DecodingTrimsButWantsPaddingAndUtf8) {
  const std::string sig = tool_sign("version:1.4.0");
  const std::string k = key();
  EXPECT_TRUE(verify_update_signature(bytes_of(archive_), "  " + b64(sig) + "\n", b64(k) + " \n", "1.4.0"));

  std::string unpadded = b64(sig);
  ASSERT_EQ(unpadded.back(), '=') << "fixture: the signature's base64 should end in padding";
  while (unpadded.back() == '=') unpadded.pop_back();
  expect_error(verify_update_signature(bytes_of(archive_), unpadded, b64(k), "1.4.0"), kSigBad);

  const std::string not_utf8 = b64("untrusted comment: \xff\xfe\n" + k.substr(k.find('\n') + 1));
  expect_error(verify_update_signature(bytes_of(archive_), b64(sig), not_utf8, "1.4.0"), kKeyBad);
  // Both bad: the key is decoded first.
  expect_error(verify_update_signature(bytes_of(archive_), unpadded, not_utf8, "1.4.0"), kKeyBad);
  // Decoded but not a minisign file.
  expect_error(verify_update_signature(bytes_of(archive_), b64(sig), b64("hello\n"), "1.4.0"), kKeyBad);
  expect_error(verify_update_signature(bytes_of(archive_), b64(k), b64(k), "1.4.0"), kSigBad);
}

TEST_F(UpdateSignature, VersionTokenBindsTheSignature) {
  const std::pair<const char*, const char*> cases[] = {
      {"timestamp:1700000000\tfile:brisvander.tar.gz\tversion:1.4.0", nullptr},
      {"Version:1.4.0", kNoVersion},
      {"no token at all", kNoVersion},
      {"version:1.4.0;build:7", nullptr},
      {"app version:", kDiffers},
      {"version:1.4.0+7", kDiffers},
      {"version:1.4.0,version:2.0.0", nullptr},
      {"version:2.0.0 version:1.4.0", kDiffers},
  };
  for (const auto& [comment, message] : cases) {
    SCOPED_TRACE(comment);
    const auto r = verify(archive_, tool_sign(comment), key());
    if (message)
      expect_error(r, message);
    else
      EXPECT_TRUE(r.has_value()) << r.error().fmt();
  }
  // Compared as text: build identifiers with another count of leading zeros differ.
  expect_error(verify(archive_, tool_sign("version:1.4.0+07"), key(), "1.4.0+7"), kDiffers);
}

TEST(VersionToken, SplitsAtEverySeparator) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"", std::nullopt},
      {"version:", ""},
      {";;version:1,x", "1"},
      {"a\tb c;d,version:9.9.9", "9.9.9"},
      {"xversion:1", std::nullopt},
      {"version:1:2", "1:2"},
  };
  for (const auto& [comment, want] : cases) EXPECT_EQ(find_version_token(comment), want) << comment;
}

TEST_F(UpdateSignature, OwnSignaturesAgreeWithTheToolBothWays) {
  const auto own = OwnKeyPair::generate({1, 2, 3, 4, 5, 6, 7, 8});
  const std::string sig = own.signature_file(bytes_of(archive_), "file:archive\tversion:1.4.0");
  write_file(dir_ / "own.minisig", sig);
  const std::vector<std::string> tool_verify{"-V", "-P", own.key_line(), "-m", (dir_ / "archive").string(), "-x",
                                             (dir_ / "own.minisig").string()};
  EXPECT_EQ(minisign(tool_verify), 0);
  EXPECT_TRUE(verify(archive_, sig, own.public_key_file()).has_value());

  // One bit of the Ed25519 signature flipped: refused by both.
  const std::size_t line_start = sig.find('\n') + 1;
  const std::size_t line_end = sig.find('\n', line_start);
  auto raw = *bv::base64_decode(std::string_view(sig).substr(line_start, line_end - line_start));
  raw[40] ^= 0x04;
  std::string flipped = sig;
  flipped.replace(line_start, line_end - line_start, bv::base64_encode(raw));
  write_file(dir_ / "own.minisig", flipped);
  EXPECT_NE(minisign(tool_verify), 0);
  expect_error(verify(archive_, flipped, own.public_key_file()), kMismatch);

  // Our legacy form is the tool's too, and we refuse it.
  const std::string legacy = own.signature_file(bytes_of(archive_), "version:1.4.0", false);
  write_file(dir_ / "own.minisig", legacy);
  EXPECT_EQ(minisign(tool_verify), 0);
  expect_error(verify(archive_, legacy, own.public_key_file()), kMismatch);
}

TEST(UpdateKey, TheBuiltInKeyDecodesAndReads) {
  // The application's built-in update key, as its configuration ships it.
  const std::string builtin =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEM0RTE5QTcwMkI1RDhGMzYKUldRMmoxMHJjSnJoeE9YUW55RndYaUpm"
      "RGYwaDBrekVYQjg4dEdZd3VLRXJsV1FUL2MrZXIyWjEK";
  const auto text = decode_base64_text(builtin, "update key");
  ASSERT_TRUE(text.has_value());
  const auto k = read_minisign_key(*text);
  ASSERT_TRUE(k.has_value());
  // The comment names the key id in hex, least significant byte last as minisign prints it.
  EXPECT_EQ(k->key_id, (std::array<std::uint8_t, 8>{0x36, 0x8F, 0x5D, 0x2B, 0x70, 0x9A, 0xE1, 0xC4}));
}

TEST(UpdateSignatureInput, RandomBytesGiveTheBadSignatureTexts) {
  std::mt19937 rng(7);
  const std::string archive = "x";
  const std::string good_key =
      bv::base64_encode(std::string("untrusted comment: k\n") + OwnKeyPair::generate({}).key_line() + "\n");
  for (int i = 0; i < 2000; ++i) {
    std::string junk(rng() % 300, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    // Random text, and random bytes dressed as base64 so they reach the readers.
    for (const std::string& t : {junk, bv::base64_encode(junk)}) {
      const auto as_key = verify_update_signature(bytes_of(archive), t, t, "1.0.0");
      ASSERT_FALSE(as_key.has_value());
      EXPECT_EQ(as_key.error(), (UpdateError{UpdateErrorKind::BadSignature, kKeyBad}));
      const auto as_sig = verify_update_signature(bytes_of(archive), t, good_key, "1.0.0");
      ASSERT_FALSE(as_sig.has_value());
      EXPECT_EQ(as_sig.error(), (UpdateError{UpdateErrorKind::BadSignature, kSigBad}));
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::updater
