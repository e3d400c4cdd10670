// The transcript bridge's start steps: key terms, the source split, one
// provider per vendor entry and the chunk ids of a speculative search.
#include <gtest/gtest.h>

#include <memory>

#include "passage_fixtures.hpp"
#include "steps/bridge.hpp"

namespace bv::steps {
namespace {
namespace BV_UNITY_ID {

// Here n counts pieces, not bytes: sixty times "é" is 120 bytes long.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Trimming comes before the cut, so outer blanks use up none of the sixty values, and a term with
// nothing left is dropped. Equal terms are not merged: "Kubernetes" comes back twice, each at its
// own place.
TEST(KeyTerms, TrimmedCutToSixtyScalarValuesBlanksDropped) {
  const std::vector<std::string> terms = {
      "  Kubernetes  ",
      "\u3000\u00a0gRPC\u2029",   // ideographic space, no-break space, paragraph separator
      "",
      " \t\n ",
      "\u00a0",
      repeat("é", 70),             // two bytes each: the cut counts scalar values
      repeat("a", 59) + "😀😀",     // the 60th value is four bytes long
      "Kubernetes",
      std::string("x\xff") + repeat("b", 80),  // ill-formed bytes stay, one value each
  };
  const auto got = normalize_keyterms(terms);
  // The cut falls between scalar values, so 59 letters and one whole emoji make sixty and the
  // second emoji goes. In the last term x and the stray byte count one each, which leaves room for
  // 58 of the 80 letters.
  const std::vector<std::string> want = {
      "Kubernetes", "gRPC", repeat("é", 60), repeat("a", 59) + "😀", "Kubernetes", std::string("x\xff") + repeat("b", 58),
  };
  EXPECT_EQ(got, want);
}

TEST(KeyTerms, AtMostAHundredKeptBlanksNotCounted) {
  std::vector<std::string> terms;
  // This gives 150 terms and 15 blanks. Were blanks counted, the first hundred entries would hold
  // nine of them and end at term90 instead of term99.
  for (int i = 0; i < 150; ++i) {
    terms.push_back("term" + std::to_string(i));
    if (i % 10 == 0) terms.push_back("   ");
  }
  const auto got = normalize_keyterms(terms);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "term0");
  EXPECT_EQ(got.back(), "term99");
  EXPECT_TRUE(normalize_keyterms({}).empty());
}

// A repeated term is neither merged nor given a higher weight.
TEST(KeyTerms, EveryTermWeighsOne) {
  const auto got = weight_keyterms({"alpha", "alpha", "beta"});
  const std::vector<transcription::KeyTerm> want = {{"alpha", 1.0f}, {"alpha", 1.0f}, {"beta", 1.0f}};
  EXPECT_EQ(got, want);
}

// Both parts keep the order and the repeats of the input, so the two Mic entries stay two. With an
// empty set everything lands in rest.
TEST(SourcePartition, SourcesInTheSetFirstBothInOrder) {
  using transcription::AudioSource;
  const std::vector<AudioSource> sources = {AudioSource::Mic, AudioSource::Loopback, AudioSource::Mic};
  const std::vector<AudioSource> loopback = {AudioSource::Loopback};
  auto got = partition_bytes_by_set(sources, loopback);
  EXPECT_EQ(got.in_set, loopback);
  EXPECT_EQ(got.rest, (std::vector<AudioSource>{AudioSource::Mic, AudioSource::Mic}));
  got = partition_bytes_by_set(sources, {});
  EXPECT_TRUE(got.in_set.empty());
  EXPECT_EQ(got.rest, sources);
}

// A provider that can be told apart by its vendor and opens no session. Vendor 0 plays the local
// one, and the copied handle lets the test count how many owners are alive.
class NamedProvider : public transcription::TranscriptionProvider {
 public:
  NamedProvider(std::size_t vendor, std::shared_ptr<int> handle) : vendor(vendor), handle(std::move(handle)) {}
  transcription::TranscriptionResult<transcription::SessionPtr> start_session(transcription::SessionConfig) override {
    return std::unexpected(transcription::TranscriptionError::session_closed());
  }
  bool is_local() const override { return vendor == 0; }
  std::size_t vendor;
  std::shared_ptr<int> handle;
};

TEST(VendorProviders, OneSharedProviderPerEntryInOrder) {
  struct Entry {
    std::size_t vendor;
    std::shared_ptr<int> handle;
  };
  auto handle = std::make_shared<int>(7);
  const std::vector<Entry> entries = {{3, handle}, {0, handle}, {3, handle}};
  // Records the factory calls, to show that it runs once per entry, in order, even for the
  // repeated vendor 3.
  std::vector<std::size_t> asked;
  auto got = vendor_providers<Entry>(entries, [&](const Entry& e) -> transcription::ProviderPtr {
    asked.push_back(e.vendor);
    return std::make_shared<NamedProvider>(e.vendor, e.handle);
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(asked, (std::vector<std::size_t>{3, 0, 3}));
  EXPECT_FALSE(got[0]->is_local());
  EXPECT_TRUE(got[1]->is_local());
  // Entries 0 and 2 are equal in content, yet each gets its own provider object; the pointers are
  // compared, not the vendors.
  EXPECT_NE(got[0], got[2]);
  // A copy of an entry kept anywhere beyond the call would raise this count above 7.
  EXPECT_EQ(handle.use_count(), 1 + 3 + 3);  // ours, the entries', the providers'
}

// Repeated ids are kept, even when the passages come from different origins.
TEST(SpeculativeChunkIds, ChunkIdsInOrder) {
  std::vector<records::PassageHit> ps = {testing::passage("b", "local_folder"), testing::passage("a", "session_file"),
                                         testing::passage("b", "synced_bundle")};
  EXPECT_EQ(passage_chunk_ids(std::move(ps)), (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::steps
