/*
 * Pins down the address check, the bearer credential check, the close texts and the per-vendor
 * profiles of the cloud speech streams, without opening a connection. Tables of inputs go through
 * check_stream_url and check_bearer_credential, and refusals are compared as whole error values,
 * so a change of wording breaks a test. The profile tests take a vendor's host list, header and
 * close form from stream_profile and feed them to check_profile_address and close_text. The last
 * test changes host settings shared by the whole process, so its order of set and reset calls
 * matters to tests that run after it.
 */
#include "transcription/cloud_stream/checks.hpp"

#include <gtest/gtest.h>

#include "close_cases.hpp"

#include "egress/hosts.hpp"
#include "transcription/cloud_stream/profile.hpp"

namespace bv::transcription::cloud_stream {
namespace {
namespace BV_UNITY_ID {

// The bare host, without scheme or port. The rows below vary the address around this one value.
constexpr const char* kExpected = "api.example.com";

struct UrlCase {
  // A std::string and not a pointer, because one row holds a NUL byte, at which a C string would
  // end.
  std::string url;
  const char* reason;  // null: accepted unchanged
};

TEST(StreamAddressCheck, AcceptsOrRefusesWithTheFirstFailingReason) {
  const std::vector<UrlCase> cases = {
      {"wss://api.example.com/v1/listen?model=x", nullptr},
      {"wss://API.Example.COM/v1/listen", nullptr},  // letter case, returned as written
      {"wss://api.example.com:443/v1/listen", nullptr},
      {"wss://api.example.com?token=a", nullptr},  // no path, only a query
      {"wss://api.example.com", nullptr},
      {"wss://api.example.com/v1?mail=a@b", nullptr},  // "@" in the query
      {"wss://api.example.com/caf\xC3\xA9", nullptr},  // non-ASCII that is not white space
      {"ws://api.example.com/v1", "not wss"},
      {"WSS://api.example.com/v1", "not wss"},
      {"wss:/", "not wss"},
      {"", "not wss"},
      {"https://api.example.com/", "not wss"},
      {"wss://user@api.example.com/v1", "it carries user information"},
      {"wss://user:pw@api.example.com:443/", "it carries user information"},
      {"wss://api.example.com:8443/v1", "not port 443"},
      {"wss://api.example.com:0443/v1", "not port 443"},
      {"wss://api.example.com:/v1", "not port 443"},
      {"wss://api.example.com./v1", "not the provider's host"},
      {"wss://eu.api.example.com/v1", "not the provider's host"},
      {"wss://example.com/v1", "not the provider's host"},
      {"wss://api.example.co/v1", "not the provider's host"},
      {"wss:///v1", "not the provider's host"},
      {"wss://?q=1", "not the provider's host"},
      {"wss://api.example.com#frag", "not the provider's host"},
      {"wss://[::1]/v1", "not the provider's host"},
      {"wss://api.example.com/v1#frag", "it is malformed"},
      {"wss://api.example.com/v1?a=1#frag", "it is malformed"},
      {"wss://api.example.com/v 1", "it is malformed"},
      {"wss://api.example.com/v1?a=\t1", "it is malformed"},
      {"wss://api.example.com/v1\n", "it is malformed"},
      {"wss://api.example.com/v1\r", "it is malformed"},
      {std::string("wss://api.example.com/v1\0x", 25), "it is malformed"},
      {"wss://api.example.com/v1\x7F", "it is malformed"},
      {"wss://api.example.com/v1\xC2\x85", "it is malformed"},      // U+0085
      {"wss://api.example.com/v1\xC2\xA0x", "it is malformed"},     // U+00A0
      {"wss://api.example.com/v1\xE3\x80\x80x", "it is malformed"}, // U+3000
      {"wss://api.example.com/v1\xE2\x80\xA8", "it is malformed"},  // U+2028
      {"wss://api.example.com/v1\xFF", "it is malformed"},          // not UTF-8
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = check_stream_url(c.url, kExpected);
    if (c.reason == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().detail();
      EXPECT_EQ(*got, c.url);
    } else {
      // Stops this test when an address got through, since error() may be read only on a refusal.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(),
                TranscriptionError::connection(std::string("refused the speech-to-text address: ") + c.reason));
    }
  }
}

TEST(StreamAddressCheck, AnEmptyAuthorityMatchesOnlyAnEmptyHost) {
  EXPECT_TRUE(check_stream_url("wss:///v1", "").has_value());
  EXPECT_FALSE(check_stream_url("wss:///v1", "a").has_value());
}

// The prefix is the seven bytes "Bearer " with its space and exact letter case. What follows may
// be empty, may hold spaces and may be non-ASCII, but a control character (U+009B counts as one)
// or a byte that is not UTF-8 refuses the whole credential.
TEST(BearerCredentialCheck, WantsTheExactPrefixAndNoControlCharacter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Bearer abc.def", true},
      {"Bearer ", true},
      {"Bearer with spaces inside", true},
      {"Bearer caf\xC3\xA9", true},
      {"bearer abc", false},
      {"BEARER abc", false},
      {"Bearerabc", false},
      {"Bearer", false},
      {" Bearer abc", false},
      {"Token abc", false},
      {"", false},
      {"Bearer abc\n", false},
      {"Bearer a\rb", false},
      {"Bearer a\tb", false},
      {std::string("Bearer a\0b", 10), false},
      {"Bearer a\x7F", false},
      {"Bearer a\xC2\x9B", false},  // U+009B
      {"Bearer a\xFF", false},
  };
  for (const auto& [credential, ok] : cases) {
    SCOPED_TRACE(credential);
    auto got = check_bearer_credential(credential);
    EXPECT_EQ(got.has_value(), ok);
    // Looks at the error only when a refusal was both wanted and given. A mismatch has already
    // been reported by the line above.
    if (!ok && !got) {
      EXPECT_EQ(got.error(),
                TranscriptionError::connection("refused the speech-to-text credential: it is malformed"));
    }
  }
}

TEST(CloseText, FollowsEachProfilesForm) {
  const auto& cases = testing::close_cases();
  const CloudSpeechHosts hosts = default_cloud_speech_hosts();
  for (const testing::CloseCase& c : cases) {
    // The form comes from the vendor's profile, so this checks the profile's choice of form
    // together with the text that form produces.
    const CloseTextForm form = stream_profile(c.vendor, hosts).close_form;
    EXPECT_EQ(close_text(form, 1000, "bye"), c.with_frame);
    // No code at all stands for a close message without a frame, which is different from a frame
    // with some code and an empty reason.
    EXPECT_EQ(close_text(form, std::nullopt, ""), c.without_frame);
  }
}

TEST(CloseText, GeminiKeepsTheFirst120CharactersOfTheReason) {
  // Two-byte characters: the cut counts characters, not bytes.
  std::string reason;
  for (int i = 0; i < 200; ++i) reason += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 120; ++i) kept += "\xC3\xA9";
  // The reason is 200 characters in 400 bytes, and 120 characters in 240 bytes stay. A cut at 120
  // bytes would have left 60 characters.
  EXPECT_EQ(close_text(CloseTextForm::CodeAndReason, 4000, reason), "server closed the connection (4000: " + kept + ")");
  EXPECT_EQ(close_text(CloseTextForm::CodeAndReason, 1011, std::string(200, 'x')),
            "server closed the connection (1011: " + std::string(120, 'x') + ")");
}

TEST(StreamProfiles, CarryThePerVendorTables) {
  const CloudSpeechHosts hosts = default_cloud_speech_hosts();
  const StreamProfile deepgram = stream_profile(CloudVendor::Deepgram, hosts);
  EXPECT_EQ(deepgram.hosts, std::vector<std::string>{hosts.deepgram});
  EXPECT_EQ(deepgram.credential_header, "Authorization");
  EXPECT_TRUE(deepgram.checks_bearer_credential);
  const StreamProfile eleven = stream_profile(CloudVendor::ElevenLabs, hosts);
  // The profile keeps the vendor's hosts in the order of the settings, which matters because the
  // first match wins.
  EXPECT_EQ(eleven.hosts, std::vector<std::string>(hosts.elevenlabs.begin(), hosts.elevenlabs.end()));
  // No header name means that the profile sends no credential header.
  EXPECT_FALSE(eleven.credential_header);
  EXPECT_FALSE(eleven.checks_bearer_credential);
  EXPECT_EQ(stream_profile(CloudVendor::Sarvam, hosts).hosts, std::vector<std::string>{hosts.sarvam});
  const StreamProfile gemini = stream_profile(CloudVendor::Gemini, hosts);
  EXPECT_FALSE(gemini.credential_header);
  EXPECT_FALSE(gemini.parses_url);
  // By default Sarvam's host is the egress relay and not a host of its own.
  EXPECT_EQ(hosts.sarvam, egress::egress_hosts().relay);
}

TEST(StreamProfiles, ElevenLabsTakesTheFirstHostTheAddressMatches) {
  CloudSpeechHosts hosts = default_cloud_speech_hosts();
  const StreamProfile eleven = stream_profile(CloudVendor::ElevenLabs, hosts);
  for (const std::string& host : hosts.elevenlabs) {
    // Writing out port 443 is accepted, and the host that comes back is the table's entry without
    // the port.
    auto got = check_profile_address(eleven, "wss://" + host + ":443/v1/speech-to-text/realtime?token=t");
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(got->host, host);
  }
  auto upper = check_profile_address(eleven, "wss://API.ELEVENLABS.IO/v1");
  ASSERT_TRUE(upper.has_value());
  // The match ignores letter case: the host is given as the table spells it, while the address
  // keeps its capitals.
  EXPECT_EQ(upper->host, hosts.elevenlabs[0]);
  EXPECT_EQ(upper->url, "wss://API.ELEVENLABS.IO/v1");
  // One address has a wrong port and the other a host outside the table. With several hosts to try
  // there is no single reason to report, so both get the same text.
  for (const std::string url : {"wss://api.elevenlabs.io:8443/v1", "wss://elevenlabs.io/v1"}) {
    auto refused = check_profile_address(eleven, url);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail(), "refused the speech-to-text address: not an ElevenLabs host over wss on 443");
  }
  // A one-host profile passes the check's own reason on.
  auto deepgram = check_profile_address(stream_profile(CloudVendor::Deepgram, hosts), "ws://api.deepgram.com/");
  ASSERT_FALSE(deepgram.has_value());
  EXPECT_EQ(deepgram.error().detail(), "refused the speech-to-text address: not wss");
}

TEST(CloudSpeechHostSettings, FollowTheEgressRelayUntilReplaced) {
  const egress::EgressHosts saved_egress = egress::egress_hosts();
  egress::EgressHosts egress_hosts = saved_egress;
  egress_hosts.relay = "relay.example.test";
  egress::set_egress_hosts(egress_hosts);
  // Nothing has replaced the speech hosts at this point, so changing the egress relay shows
  // through at once.
  EXPECT_EQ(cloud_speech_hosts().sarvam, "relay.example.test");
  EXPECT_EQ(cloud_speech_hosts().deepgram, default_cloud_speech_hosts().deepgram);

  CloudSpeechHosts replaced = cloud_speech_hosts();
  replaced.gemini = "live.example.test";
  set_cloud_speech_hosts(replaced);
  // The replacement counts as a whole: the value read back equals the one set, Sarvam's host
  // included.
  EXPECT_EQ(cloud_speech_hosts(), replaced);
  set_cloud_speech_hosts(default_cloud_speech_hosts());
  // The comparisons above are EXPECT and not ASSERT, so a failed one does not skip this line and
  // leave the test relay in place for later tests.
  egress::set_egress_hosts(saved_egress);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_stream
