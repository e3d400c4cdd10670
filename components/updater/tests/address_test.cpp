/*
 * Tests check_update_address against one fixed feed host and one download host. A table pins the
 * exact verdict for chosen addresses, and a loop of random strings checks that whatever is
 * accepted begins as it should.
 */
#include <gtest/gtest.h>

#include <random>

#include "updater/updater.hpp"

namespace bv::updater {
namespace {
namespace BV_UNITY_ID {

constexpr std::string_view kFeed = "updates.example.net";
constexpr std::string_view kDownload = "downloads.example.net";

// An empty `want` means the address must be rejected. Hosts match byte for byte, so a capital
// letter, a port, a user name or a longer host name fails. The loopback form needs the flag, plain
// http and a port made of digits: "99999999" passes because its range is not checked, while "80a",
// "+80" and an empty port do not.
TEST(UpdateAddress, ClassifiesOnlyOurHosts) {
  using K = UpdateAddressKind;
  struct Case {
    const char* address;
    bool loopback;
    std::optional<K> want;
  } cases[] = {
      {"https://updates.example.net", false, K::FeedHost},
      {"https://updates.example.net/desktop/linux/x86_64/0.11.1", false, K::FeedHost},
      {"https://downloads.example.net/a/b.tar.gz?x=1#frag", false, K::DownloadHost},
      {"https://downloads.example.net?q", false, K::DownloadHost},
      {"https://Updates.example.net/", false, std::nullopt},
      {"https://updates.example.net:443/", false, std::nullopt},
      {"https://user@updates.example.net/", false, std::nullopt},
      {"https://updates.example.net.evil.org/", false, std::nullopt},
      {"https://evil.org/updates.example.net", false, std::nullopt},
      {"https://", false, std::nullopt},
      {"https:///updates.example.net", false, std::nullopt},
      {"https://%75pdates.example.net/", false, std::nullopt},
      {"https://[::1]/", false, std::nullopt},
      {"http://updates.example.net/", false, std::nullopt},
      {"http://downloads.example.net/", true, std::nullopt},
      {"HTTPS://updates.example.net/", false, std::nullopt},
      {"", true, std::nullopt},
      {"http://127.0.0.1:8080/feed", true, K::LocalLoopback},
      {"http://127.0.0.1:1?x", true, K::LocalLoopback},
      {"http://127.0.0.1:99999999", true, K::LocalLoopback},
      {"http://127.0.0.1:8080/feed", false, std::nullopt},
      {"http://127.0.0.1:/feed", true, std::nullopt},
      {"http://127.0.0.1:", true, std::nullopt},
      {"http://127.0.0.1:80a/", true, std::nullopt},
      {"http://127.0.0.1:+80/", true, std::nullopt},
      {"https://127.0.0.1:8080/", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = check_update_address(c.address, kFeed, kDownload, c.loopback);
    // ASSERT leaves the test on failure, so the result is not dereferenced when it holds an error.
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (UpdateError{UpdateErrorKind::AddressRejected, "the update address is not one of ours"}));
    }
  }
}

TEST(UpdateAddress, AnyBytesAreClassifiedOrRejected) {
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Starting from valid prefixes takes the random tail past the first comparison, into the code
  // that handles what follows a host or a port colon.
  const std::string prefixes[] = {"", "https://", "https://updates.example.net", "http://127.0.0.1:"};
  for (int i = 0; i < 20000; ++i) {
    std::string a = prefixes[rng() % 4];
    const std::size_t n = rng() % 12;
    for (std::size_t k = 0; k < n; ++k) a.push_back(static_cast<char>(rng()));
    // An exact-size heap copy lets the sanitizer builds catch any read past the end.
    const auto copy = std::make_unique<char[]>(a.size());
    std::copy(a.begin(), a.end(), copy.get());
    const auto r = check_update_address(std::string_view(copy.get(), a.size()), kFeed, kDownload, true);
    if (!r) {
      EXPECT_EQ(r.error().kind, UpdateErrorKind::AddressRejected);
    } else {
      // Only the feed host or the loopback prefix can pass here.
      EXPECT_TRUE(a.starts_with(*r == UpdateAddressKind::FeedHost ? "https://updates.example.net" : "http://127.0.0.1:"))
          << a;
    }
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::updater
