// Verifying signed manifests against keys, hashes and signatures made by the
// openssl tool and python3, with the exact messages of every failure.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "bundle_parts/bundle_signer.hpp"
#include "local-retrieval/bundle_parts/verify.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::BundleSigner;

// The messages are spelled out here and not taken from the library, so a change of wording there
// shows up as a failing test.
constexpr std::string_view kHashMessage =
    "bundle manifest hash does not match its declared hash -- corrupt or tampered download";
constexpr std::string_view kSignatureMessage =
    "bundle signature verification failed -- rejecting an unsigned or tampered bundle";
constexpr std::string_view kKeyMessage = "public key is not valid hex-encoded 32 raw Ed25519 bytes";
// One text covers a wrong format, a part size out of range, ordinals out of order and a wrong
// total. The case name tells which of them was meant.
constexpr std::string_view kPartsMessage = "bundle manifest is not valid JSON: the parts do not match the manifest";

// The members of a manifest as raw JSON values, written by hand.
struct Members {
  // The values are pasted into the JSON as they stand, so a string carries its own quotes and a
  // number has none.
  std::string format = "2";
  std::string knowledge_base_id = R"("kb")";
  std::string index_version = "7";
  std::string embedding_model_id = R"("e5-small")";
  // Must equal the sum over the parts below, 1 + 2, or the manifest fails the structural check
  // even when correctly signed.
  std::string chunk_count = "3";
  std::string parts = R"([{"ordinal":0,"chunk_count":1,"bytes":10,"sha256":"aa"},)"
                      R"({"ordinal":1,"chunk_count":2,"bytes":20,"sha256":"bb"}])";
  // Builds the object without any white space. Tests change a field on a copy and call this again,
  // which gives a manifest that differs in one value.
  std::string text() const {
    return R"({"format":)" + format + R"(,"knowledge_base_id":)" + knowledge_base_id + R"(,"index_version":)" +
           index_version + R"(,"embedding_model_id":)" + embedding_model_id + R"(,"chunk_count":)" + chunk_count +
           R"(,"parts":)" + parts + "}";
  }
};

// "ok" for a manifest that passes, else the error's text, so that one table can hold both
// outcomes.
std::string message_of(const BundleResult<PartsManifest>& r) { return r ? std::string("ok") : r.error().message(); }

// The search goes on behind the inserted text. Replacing "," by " ,\n\t" would otherwise find its
// own comma again and never end. For the same reason from must not be empty.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Reads two digits for each byte, so the 64 digits of a hash give its 32 raw bytes. A single digit
// left at the end is ignored, and std::stoi throws where a pair does not start with a hex digit.
std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A key must have the right length and digits and also decode to a point of the curve. The table
// tests the text first and then the point.
TEST(BundleKeys, OnlySixtyFourHexDigitsOfACurvePointAreAKey) {
  const std::string good = BundleSigner::shared().public_key_hex();
  std::string upper = good;
  // The cast is needed because std::toupper is undefined for negative values, which a plain char
  // may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string zeros(62, '0');
  struct Case {
    std::string name;
    std::string key;
    bool accepted;
  };
  // The digits give y with the lowest byte first, so "02" and 62 zeros mean y = 2. The top bit of
  // the last byte is the sign of x. That is why "80" at the end fails with y = 1: x is 0 there and
  // has no negative form.
  const std::vector<Case> cases = {
      {"the tool's key", good, true},
      {"in upper case", upper, true},
      {"63 digits", good.substr(0, 63), false},
      {"65 digits", good + "0", false},
      {"62 digits", good.substr(0, 62), false},
      {"a g among them", "g" + good.substr(1), false},
      {"a blank inside", good.substr(0, 31) + " " + good.substr(32), false},
      {"a trailing blank", good + " ", false},
      {"a 0x prefix", "0x" + good.substr(2), false},
      {"empty", "", false},
      {"y = 2 has no x", "02" + zeros, false},
      {"y = p is out of the field", "ed" + std::string(60, 'f') + "7f", false},
      {"y = p - 1 with x = 0", "ec" + std::string(60, 'f') + "7f", true},
      {"the neutral point", "01" + zeros, true},
      {"x = 0 with the sign bit", "01" + zeros.substr(0, 60) + "80", false},
      {"y = 3 is a point", "03" + zeros, true},
  };
  for (const auto& c : cases) {
    auto key = parse_bundle_public_key(c.key);
    EXPECT_EQ(key.has_value(), c.accepted) << c.name;
    if (!key) {
      // Length, digits and curve faults share one message, so a caller cannot tell them apart by
      // the text.
      EXPECT_EQ(key.error().message(), kKeyMessage) << c.name;
    }
  }
  // Upper and lower case must give the same key bytes, not merely both be accepted.
  EXPECT_EQ(*parse_bundle_public_key(good), *parse_bundle_public_key(upper));
}

// Checks the order of the steps as well as their results: the key is parsed first, then the JSON,
// then the declared hash is compared, and the signature comes last. Where a case has two faults,
// the message of the earlier step is expected.
TEST(BundleVerify, SignedManifestsPassOrFailWithTheirMessages) {
  auto& signer = BundleSigner::shared();
  const std::string key = signer.public_key_hex();
  const Members base;
  const std::string members = base.text();
  const std::string hash = signer.hash_of(members);
  // What gets signed is the hex text of the hash. A signature over the 32 raw bytes is one of the
  // failing cases below.
  const std::string signature = signer.sign(hash);
  const std::string sig64 = base64_encode(signature);
  const std::string good = BundleSigner::wrap(members, hash, sig64);

  // The scalar half plus the group order: the same point equation holds,
  // but such an S is never canonical.
  std::string high_s = signature;
  {
    // Lowest byte first, like the scalar in bytes 32 to 63 of the signature, so both can be added
    // from index 0 upwards.
    static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Adds byte by byte with a carry: 0xed + 0x20 is 0x10d, so 0x0d stays and 1 moves on. The
    // scalar is below the order, so the sum still fits in 32 bytes and the last carry is 0.
    for (int i = 0; i < 32; ++i) {
      unsigned sum = static_cast<unsigned char>(high_s[32 + i]) + kOrder[i] + carry;
      high_s[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
  }
  // The same values with the keys in another order, used with the unchanged hash. It passes only
  // if the hash is taken over the values in a fixed order and not over the text received.
  std::string reordered = R"({"parts":)" + base.parts + R"(,"chunk_count":3,"embedding_model_id":"e5-small",)"
                                                        R"("index_version":7,"knowledge_base_id":"kb","format":2})";
  // No string value in this manifest contains a comma or colon, so only the punctuation between
  // values gets white space.
  std::string spaced = replace_all(replace_all(good, ",", " ,\n\t"), ":", " :\r\n ");
  // Puts unknown keys at the top level, in the manifest and in a part entry. The first one holds a
  // nested "manifest_hash", which must not be taken for the real one. The final substr drops the
  // wrapper's opening brace, since the new text brings its own.
  std::string unknown = "{\"x\":[{\"manifest_hash\":1}]," +
                        BundleSigner::wrap(replace_all(members, R"("ordinal":1,)", R"("ordinal":1,"note":{"a":[]},)")
                                               .replace(0, 1, R"({"extra":"e",)"),
                                           hash, sig64)
                            .substr(1);
  // The declared hash is compared as text in lower case, so the same digits in upper case count as
  // a mismatch. Keys are treated differently and accept both.
  std::string upper_hash = hash;
  for (auto& ch : upper_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string name;
    std::string text;
    std::string key;
    std::string message;  // "ok" when it passes
  };
  // The wrong-hash cases carry an empty or unreadable signature to show that the hash is judged
  // first. 64 bytes in base64 end in two "=", so cutting two characters removes just the padding.
  std::vector<Case> cases = {
      {"as signed", good, key, "ok"},
      {"re-formatted", spaced, key, "ok"},
      {"other key order", BundleSigner::wrap(reordered, hash, sig64), key, "ok"},
      {"unknown keys", unknown, key, "ok"},
      {"a bad key before anything", good, "0" + key, std::string(kKeyMessage)},
      {"a bad key wins over bad JSON", "not json", key.substr(1), std::string(kKeyMessage)},
      {"hash in upper case", BundleSigner::wrap(members, upper_hash, sig64), key, std::string(kHashMessage)},
      {"hash with a character added", BundleSigner::wrap(members, hash + "0", sig64), key, std::string(kHashMessage)},
      {"wrong hash, empty signature", BundleSigner::wrap(members, std::string(64, '0'), ""), key,
       std::string(kHashMessage)},
      {"wrong hash, signature not base64", BundleSigner::wrap(members, std::string(64, '0'), "*!"), key,
       std::string(kHashMessage)},
      {"signed the raw digest", BundleSigner::wrap(members, hash, base64_encode(signer.sign(bytes_of_hex(hash)))), key,
       std::string(kSignatureMessage)},
      {"63 signature bytes", BundleSigner::wrap(members, hash, base64_encode(signature.substr(0, 63))), key,
       std::string(kSignatureMessage)},
      {"padding left off", BundleSigner::wrap(members, hash, sig64.substr(0, sig64.size() - 2)), key,
       std::string(kSignatureMessage)},
      {"empty signature", BundleSigner::wrap(members, hash, ""), key, std::string(kSignatureMessage)},
      {"S not below the order", BundleSigner::wrap(members, hash, base64_encode(high_s)), key,
       std::string(kSignatureMessage)},
      {"another signer's key", good, BundleSigner().public_key_hex(), std::string(kSignatureMessage)},
  };
  // Each hashed value changed: with the old declared hash the hash check
  // fails; with the new hash the old signature does.
  std::vector<std::pair<std::string, Members>> changed;
  // Edits a copy, so each entry differs from the signed manifest in one member only.
  auto change = [&](std::string name, auto edit) {
    Members m = base;
    edit(m);
    changed.emplace_back(std::move(name), m);
  };
  change("format", [](Members& m) { m.format = "3"; });
  change("knowledge_base_id", [](Members& m) { m.knowledge_base_id = R"("kc")"; });
  change("index_version", [](Members& m) { m.index_version = "8"; });
  change("embedding_model_id", [](Members& m) { m.embedding_model_id = R"("e5-large")"; });
  change("chunk_count", [](Members& m) { m.chunk_count = "4"; });
  change("a part's bytes", [](Members& m) { m.parts = replace_all(m.parts, R"("bytes":20)", R"("bytes":21)"); });
  change("a part's sha256", [](Members& m) { m.parts = replace_all(m.parts, R"("bb")", R"("bc")"); });
  // The parts now add up to 4 against a total of 3, yet the hash or signature message is expected,
  // because the structure is looked at later.
  change("a part's chunk_count", [](Members& m) { m.parts = replace_all(m.parts, R"("chunk_count":1,)", R"("chunk_count":2,)"); });
  // Each change gives two cases, which shows that the member is part of the hash and that the
  // signature is bound to that hash.
  for (const auto& [name, m] : changed) {
    cases.push_back({name + " changed", BundleSigner::wrap(m.text(), hash, sig64), key, std::string(kHashMessage)});
    cases.push_back({name + " changed and rehashed", BundleSigner::wrap(m.text(), signer.hash_of(m.text()), sig64), key,
                     std::string(kSignatureMessage)});
  }
  for (const auto& c : cases) EXPECT_EQ(message_of(bundle_verify_manifest(c.text, c.key)), c.message) << c.name;

  auto passed = bundle_verify_manifest(unknown, key);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->manifest_hash, hash);
  // Computing the hash again from the parsed manifest gives the signed value, so the unknown keys
  // in the text did not enter it.
  EXPECT_EQ(bundle_manifest_hash(*passed), hash);
  EXPECT_EQ(passed->parts.size(), 2U);

  auto not_json = bundle_verify_manifest("{\"manifest\":", key);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind, BundleError::InvalidManifest);
  EXPECT_TRUE(not_json.error().message().starts_with("bundle manifest is not valid JSON: "));
  // Asks for more than 10 characters after the prefix, so the reader's own explanation must be
  // there without its wording being fixed.
  EXPECT_GT(not_json.error().message().size(), std::string_view("bundle manifest is not valid JSON: ").size() + 10);
}

// These manifests are correctly hashed and signed, so a refusal can only come from the check of
// their structure.
TEST(BundleVerify, StructuralChecksFollowTheSignature) {
  auto& signer = BundleSigner::shared();
  const std::string key = signer.public_key_hex();
  // Size and hash are fixed fillers, since verifying a manifest does not look at the part texts.
  auto entry = [](int ordinal, int chunks) {
    return R"({"ordinal":)" + std::to_string(ordinal) + R"(,"chunk_count":)" + std::to_string(chunks) +
           R"(,"bytes":5,"sha256":"00"})";
  };
  auto members = [](std::string format, std::string total, std::string parts) {
    Members m;
    m.format = std::move(format);
    m.chunk_count = std::move(total);
    m.parts = std::move(parts);
    return m.text();
  };
  struct Case {
    std::string name;
    std::string members;
    std::string message;
  };
  // A part may hold 1 to 2000 chunks. The total of each refused size matches its parts, 0 or 2001,
  // so only the size is at fault. Three parts of 2000 pass, so the limit is for one part and not
  // for the base.
  const std::vector<Case> cases = {
      {"format 1", members("1", "3", "[" + entry(0, 3) + "]"), std::string(kPartsMessage)},
      {"format 3", members("3", "3", "[" + entry(0, 3) + "]"), std::string(kPartsMessage)},
      {"a part of 0 chunks", members("2", "0", "[" + entry(0, 0) + "]"), std::string(kPartsMessage)},
      {"a part of 2001 chunks", members("2", "2001", "[" + entry(0, 2001) + "]"), std::string(kPartsMessage)},
      {"ordinals 1 then 0", members("2", "2", "[" + entry(1, 1) + "," + entry(0, 1) + "]"), std::string(kPartsMessage)},
      {"a total one more", members("2", "3", "[" + entry(0, 1) + "," + entry(1, 1) + "]"), std::string(kPartsMessage)},
      {"no parts and no chunks", members("2", "0", "[]"), "ok"},
      {"three parts of 2000", members("2", "6000", "[" + entry(0, 2000) + "," + entry(1, 2000) + "," + entry(2, 2000) + "]"),
       "ok"},
      {"non-ASCII and escaped texts",
       R"({"format":2,"knowledge_base_id":"kb \"é\" \\ / \u0001 \u007f 😀","index_version":0,)"
       R"("embedding_model_id":"tab\there\nnew","chunk_count":0,"parts":[]})",
       "ok"},
  };
  for (const auto& c : cases) {
    // The signer computes the hash on its own, apart from the library. The case with escapes and
    // non-ASCII text passes only if both sides write such strings to the same bytes before
    // hashing.
    EXPECT_EQ(message_of(bundle_verify_manifest(signer.signed_manifest(c.members), key)), c.message) << c.name;
  }
  // The structural checks run only once the signature holds.
  auto format3 = members("3", "3", "[" + entry(0, 3) + "]");
  auto hash = signer.hash_of(format3);
  // The hash is right but the signature is over another text. Format 3 would fail the structure
  // check too, so this message shows which of the two comes first.
  EXPECT_EQ(message_of(bundle_verify_manifest(BundleSigner::wrap(format3, hash, base64_encode(signer.sign("x"))), key)),
            kSignatureMessage);
}

// Builds the errors directly, without a store or a manifest. Kinds without details come from of();
// the others carry an id, an ordinal or a count that must appear in the text.
TEST(BundleVerify, EveryErrorHasItsMessage) {
  const std::vector<std::pair<BundleError, std::string>> cases = {
      {BundleError::of(BundleError::ManifestHashMismatch), std::string(kHashMessage)},
      {BundleError::of(BundleError::SignatureRejected), std::string(kSignatureMessage)},
      {BundleError::invalid_manifest("the manifest is for another knowledge base"),
       "bundle manifest is not valid JSON: the manifest is for another knowledge base"},
      {BundleError::bad_embedding("c-7"),
       "chunk c-7 has a malformed embedding_base64 field -- not valid base64 or not a whole number of f32s"},
      {BundleError::of(BundleError::BadPublicKey), std::string(kKeyMessage)},
      {BundleError::part_hash_mismatch(4), "bundle part 4 does not match its signed hash -- corrupt or tampered download"},
      {BundleError::part_out_of_order(1, 0), "bundle part 1 is not the part expected next (0)"},
      {BundleError::missing_parts(2, 5), "bundle is missing parts: 2 of 5 staged"},
      {BundleError::of(BundleError::NotSyncing), "no bundle is being synced for this knowledge base"},
      {BundleError::store(DbError{19, "UNIQUE constraint failed: chunks.source_id, chunks.id"}),
       "UNIQUE constraint failed: chunks.source_id, chunks.id"},
  };
  // The database error keeps its own text with nothing put in front, unlike the manifest errors.
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message);
  // A reader error becomes an invalid manifest: its position and reason are kept behind the common
  // prefix.
  EXPECT_EQ(bundle_error_from_display(JsonReadError{"key \"x\" appears twice at line 1, column 9"}).message(),
            "bundle manifest is not valid JSON: key \"x\" appears twice at line 1, column 9");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
