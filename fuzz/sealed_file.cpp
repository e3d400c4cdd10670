// Opening a sealed kept item or cached original read from disk: whatever the
// bytes, a file that was not sealed with the store's key for that item never
// opens as plaintext, and the input sealed for one item opens to itself there
// and is damaged under another item's associated data.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "fuzz/check.hpp"
#include "kept-conversations/sealed_file.hpp"

namespace {

namespace kc = bv::kept_conversations;

// A folder of this process's own, removed when the run ends.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "bv-fuzz-sealed.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::filesystem::path& scratch() {
  static const Scratch s;
  return s.dir;
}

kc::SealedOpen open_bytes(const kc::SealCipher& cipher, std::span<const std::uint8_t> bytes, std::string_view ad) {
  static const std::string name = "item." + std::string(kc::kKeptExtension);
  if (!kc::write_sealed_file(scratch(), name, bytes)) std::abort();
  return kc::open_sealed_file(cipher, scratch() / name, kc::kKeptMagic, ad);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kc::SealCipher cipher = [] {
    std::uint8_t key[kc::kSealKeyBytes];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto c = kc::SealCipher::create(key);
    if (!c) std::abort();
    return std::move(*c);
  }();
  const std::span<const std::uint8_t> input(data, size);
  constexpr std::string_view ad = "brisvander-kept-v1:note:abc";

  const kc::SealedOpen raw = open_bytes(cipher, input, ad);
  BV_FUZZ_CHECK(raw.outcome == kc::SealedOpen::Outcome::Damaged);

  auto sealed = kc::seal_file(cipher, kc::kKeptMagic, ad, input);
  BV_FUZZ_CHECK(sealed && sealed->size() == size + kc::kSealOverhead);
  const kc::SealedOpen back = open_bytes(cipher, *sealed, ad);
  BV_FUZZ_CHECK(back.outcome == kc::SealedOpen::Outcome::Plaintext);
  BV_FUZZ_CHECK(back.plaintext.size() == size && std::equal(input.begin(), input.end(), back.plaintext.begin()));
  BV_FUZZ_CHECK(open_bytes(cipher, *sealed, "brisvander-kept-v1:note:abd").outcome == kc::SealedOpen::Outcome::Damaged);
  return 0;
}
