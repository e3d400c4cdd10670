// The updater's parsers of what the update server sends: the feed, versions,
// the minisign key and signature files, and the addresses it may contact. The
// input is split at NUL bytes into a feed, a signature file text and an
// address. Versions order as a total order, nothing verifies under a key
// whose secret half nobody holds, and an accepted address is an "https://"
// address (or loopback when allowed).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/base64.hpp"
#include "fuzz/check.hpp"
#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::updater;
  bv::fuzz::Fields fields(bv::fuzz::as_text(data, size), '\0');
  const std::string_view feed_text = fields.next();
  const std::string_view signature_text = fields.next();
  const std::string_view address = fields.rest();

  if (auto feed = parse_update_feed(feed_text); feed && *feed) {
    const Feed& f = **feed;
    BV_FUZZ_CHECK(parse_semver(f.version).has_value());
    (void)require_newer_version("0.11.1", f.version);
  }

  const auto a = parse_semver(feed_text);
  const auto b = parse_semver(signature_text);
  if (a) BV_FUZZ_CHECK(compare_versions(*a, *a) == 0);
  if (a && b) {
    const int ab = compare_versions(*a, *b);
    const int ba = compare_versions(*b, *a);
    BV_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    BV_FUZZ_CHECK(require_newer_version(feed_text, signature_text).has_value() == (ab < 0));
  }

  if (auto sig = read_minisign_signature(signature_text)) {
    if (auto token = find_version_token(sig->trusted_comment)) BV_FUZZ_CHECK(!token->empty());
  }
  (void)read_minisign_key(signature_text);
  // A well-formed key that signed nothing here: no signature text verifies.
  static const std::string key_b64 = bv::base64_encode(std::string_view(
      "untrusted comment: minisign public key\nRWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"));
  const std::span<const std::uint8_t> archive(data, size);
  BV_FUZZ_CHECK(!verify_update_signature(archive, bv::base64_encode(signature_text), key_b64, "1.0.0"));
  (void)verify_update_signature(archive, signature_text, key_b64, "1.0.0");
  (void)decode_base64_text(signature_text, "signature");

  for (bool loopback : {false, true}) {
    auto kind = check_update_address(address, "updates.example.test", "downloads.example.test", loopback);
    if (!kind) continue;
    BV_FUZZ_CHECK(loopback || *kind != UpdateAddressKind::LocalLoopback);
    if (*kind != UpdateAddressKind::LocalLoopback) BV_FUZZ_CHECK(address.starts_with("https://"));
  }
  return 0;
}
