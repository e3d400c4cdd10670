/*
 * Decides whether an update archive carries a minisign signature that fits the given key and the
 * offered version. Key and signature arrive as base64 text, are decoded to their file text, then
 * parsed into fixed-size fields before any cryptography runs. The archive's BLAKE2b-512 digest is
 * checked first, then a second signature that covers the first one plus the trusted comment. The
 * version token is read from that comment last, because nothing vouches for the comment until the
 * second check has passed. A failure at any step ends the sequence with a BadSignature error.
 */
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "base/base64.hpp"
#include "text.hpp"
#include "updater/updater.hpp"

namespace bv::updater {
namespace {

UpdateError bad(std::string message) { return {UpdateErrorKind::BadSignature, std::move(message)}; }

// The next line of `text` from `*pos`, without its line end ("\n" or "\r\n").
std::optional<std::string_view> next_line(std::string_view text, std::size_t* pos) {
  // A position at the end means no more lines, so "a\n" gives "a" and then none, not a final empty
  // line.
  if (*pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', *pos);
  std::string_view line = text.substr(*pos, end == std::string_view::npos ? std::string_view::npos : end - *pos);
  *pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool only_space_left(std::string_view text, std::size_t pos) {
  return text.find_first_not_of(" \t\r\n", pos) == std::string_view::npos;
}

// A base64 line that must decode to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  const std::size_t last = line.find_last_not_of(" \t");
  line = line.substr(0, last == std::string_view::npos ? 0 : last + 1);
  auto bytes = bv::base64_decode(line);
  // The exact size is what lets the readers below copy from fixed offsets without bounds checks of
  // their own.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ed25519 hashes internally, so the digest argument stays null and the message goes through in one
// call. A mismatch and an OpenSSL error both come back as false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

UpdateResult<std::string> decode_base64_text(std::string_view text, std::string_view label) {
  auto fail = [&] { return std::unexpected(bad("the " + std::string(label) + " is not valid")); };
  auto bytes = bv::base64_decode(detail::trim_unicode_space(text));
  if (!bytes) return fail();
  std::string out(bytes->begin(), bytes->end());
  if (!detail::is_valid_utf8(out)) return fail();
  return out;
}

// The key line decodes to 42 bytes: 'E' 'd', the 8-byte key id, then the 32-byte public key from
// offset 10. Anything but white space after that line rejects the text.
std::optional<MinisignKey> read_minisign_key(std::string_view text) {
  std::size_t pos = 0;
  const auto comment = next_line(text, &pos);
  if (!comment || !comment->starts_with("untrusted comment:")) return std::nullopt;
  const auto line = next_line(text, &pos);
  if (!line || !only_space_left(text, pos)) return std::nullopt;
  const auto bytes = decode_line(*line, 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignKey k;
  std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(k.public_key.data(), bytes->data() + 10, 32);
  return k;
}

// The signature line decodes to 74 bytes: two letters, the key id, and the signature from offset
// 10. Second letter 'D' marks a signature over the digest; 'd' also parses here, and
// verify_update_signature turns it down.
std::optional<MinisignSignature> read_minisign_signature(std::string_view text) {
  std::size_t pos = 0;
  const auto comment = next_line(text, &pos);
  if (!comment || !comment->starts_with("untrusted comment:")) return std::nullopt;
  const auto sig_line = next_line(text, &pos);
  const auto trusted = next_line(text, &pos);
  const auto global_line = next_line(text, &pos);
  if (!sig_line || !trusted || !global_line || !only_space_left(text, pos)) return std::nullopt;
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The prefix includes its space, so the stored comment starts right after it. Those bytes go
  // unchanged into the second check, so trimming them here would make a good signature fail.
  if (!trusted->starts_with(kTrusted)) return std::nullopt;
  const auto sig = decode_line(*sig_line, 2 + 8 + 64);
  const auto global = decode_line(*global_line, 64);
  if (!sig || !global || (*sig)[0] != 'E') return std::nullopt;
  MinisignSignature s;
  if ((*sig)[1] == 'D')
    s.prehashed = true;
  else if ((*sig)[1] != 'd')
    return std::nullopt;
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  s.trusted_comment = std::string(trusted->substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

UpdateResult<void> verify_update_signature(std::span<const std::uint8_t> archive, std::string_view signature_b64,
                                           std::string_view key_b64, std::string_view offered_version) {
  const auto key_text = decode_base64_text(key_b64, "update key");
  if (!key_text) return std::unexpected(key_text.error());
  const auto sig_text = decode_base64_text(signature_b64, "update signature");
  if (!sig_text) return std::unexpected(sig_text.error());
  const auto key = read_minisign_key(*key_text);
  if (!key) return std::unexpected(bad("the update key is not valid"));
  const auto sig = read_minisign_signature(*sig_text);
  if (!sig) return std::unexpected(bad("the update signature is not valid"));

  const auto mismatch = [] { return std::unexpected(bad("the update does not match its signature")); };
  // A different key id or a signature not made over the digest is refused before any hashing, with
  // the same message as a failed check.
  if (sig->key_id != key->key_id || !sig->prehashed) return mismatch();
  const auto digest = blake2b512(archive);
  if (!digest || !ed25519_verify(key->public_key, sig->signature, *digest)) return mismatch();
  // The second signature covers the 64 signature bytes followed by the comment bytes, so a 20-byte
  // comment gives an 84-byte message.
  std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(key->public_key, sig->global_signature, global_message)) return mismatch();

  const auto token = find_version_token(sig->trusted_comment);
  if (!token) return std::unexpected(bad("the signature names no version"));
  // This compares text, not version order: a signed "1.2.3" does not match an offered "1.2.3+0".
  if (*token != offered_version) return std::unexpected(bad("the signed version differs from the offered version"));
  return {};
}

// Returns what follows the first piece that starts with "version:". In
// "timestamp:1\tversion:1.2.3" the tab at index 11 ends the first piece, the search resumes at 12,
// and the result is "1.2.3". A bare "version:" gives an empty view rather than none. The view
// points into `comment`, which must outlive it.
std::optional<std::string_view> find_version_token(std::string_view comment) {
  constexpr std::string_view kPrefix = "version:";
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = comment.find_first_of("\t ;,", start);
    const std::string_view piece =
        comment.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (piece.starts_with(kPrefix)) return piece.substr(kPrefix.size());
    if (sep == std::string_view::npos) return std::nullopt;
    start = sep + 1;
  }
}

}  // namespace bv::updater
