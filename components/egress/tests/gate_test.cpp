#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "egress/gate.hpp"
#include "test_server.hpp"

namespace bv::egress {
namespace {
namespace BV_UNITY_ID {

using testing::LedgerProbe;
using testing::test_server;

FetchRequest request_for(std::string url, EgressCategory category = EgressCategory::Model) {
  FetchRequest r;
  r.url = std::move(url);
  r.destination = "model-host";
  r.purpose = "On-device AI: test download";
  r.category = category;
  return r;
}

std::vector<EgressEvent> of_direction(const std::vector<EgressEvent>& events, EgressDirection d) {
  std::vector<EgressEvent> out;
  for (const auto& e : events)
    if (e.direction == d) out.push_back(e);
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

std::string fmt_escape(char c) {
  static const char* kHex = "0123456789ABCDEF";
  return std::string("%") + kHex[(c >> 4) & 0xf] + kHex[c & 0xf];
}

TEST(EgressGate, OutboundEventCountsAddressAndHeadersBeforeSending) {
  LedgerProbe probe;
  GateOptions options = test_server().options(probe.ledger);
  options.resolve = {"a.test:1:127.0.0.1"};  // nothing listens on port 1
  FetchRequest r = request_for("https://a.test:1/abc");
  r.headers = {{"Accept-Ranges", "bytes=0-12345678901234"}};
  ASSERT_EQ(r.url.size(), 20u);
  ASSERT_EQ(r.headers[0].first.size(), 13u);
  ASSERT_EQ(r.headers[0].second.size(), 22u);

  auto got = egress_fetch_simple(r, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
  EXPECT_TRUE(got.error().message.starts_with("failed to fetch https://a.test:1/abc: ")) << got.error().message;
  // The row written before connecting, then the word that it never left,
  // both under the request's own id.
  const auto events = probe.events();
  ASSERT_EQ(events.size(), 2u);
  const std::uint64_t id = events[0].request;
  EXPECT_NE(id, 0u);
  EXPECT_EQ(events[0], (EgressEvent{"model-host", "On-device AI: test download", 55, EgressCategory::Model,
                                    EgressDirection::Outbound, NotSent::No, id}));
  EXPECT_EQ(events[1], (EgressEvent{"model-host", "On-device AI: test download", 55, EgressCategory::Model,
                                    EgressDirection::Outbound, NotSent::NoConnection, id}));
  // Another request has an id of its own.
  LedgerProbe again;
  options.ledger = &again.ledger;
  ASSERT_FALSE(egress_fetch_simple(r, options));
  ASSERT_FALSE(again.events().empty());
  EXPECT_NE(again.events()[0].request, id);
}

// A request that reached the host but got no secure connection over it (the
// host's certificate refused, or a host that takes the connection and never
// answers the handshake) did not send itself, yet did connect: its row says
// so in its own words, not that there was no connection.
TEST(EgressGate, ARequestWhoseSecureConnectionFailedIsMarkedSo) {
  struct Case {
    const char* name;
    bool silent;
  };
  for (const Case c : {Case{"certificate refused", false}, Case{"handshake never answered", true}}) {
    SCOPED_TRACE(c.name);
    LedgerProbe probe;
    GateOptions options = test_server().options(probe.ledger);
    std::string url = test_server().url("a.test", "/bytes/4");
    if (c.silent) {
      const std::string port = std::to_string(test_server().silent_port());
      options.resolve.push_back("a.test:" + port + ":127.0.0.1");
      options.connect_timeout = std::chrono::milliseconds(500);
      url = "https://a.test:" + port + "/bytes/4";
    } else {
      options.builtin_roots_pem = test_server().other_ca_pem();
    }
    ASSERT_FALSE(egress_fetch_simple(request_for(url, EgressCategory::Content), options));
    const auto outbound = of_direction(probe.events(), EgressDirection::Outbound);
    ASSERT_EQ(outbound.size(), 2u);
    EXPECT_EQ(outbound[0].not_sent, NotSent::No);
    EXPECT_EQ(outbound[1].not_sent, NotSent::NoSecureConnection);
    EXPECT_EQ(outbound[1].request, outbound[0].request);
  }
}

TEST(EgressGate, SuccessRecordsOutboundBeforeTheBodyAndInboundAfter) {
  LedgerProbe probe;
  FetchRequest r = request_for(test_server().url("a.test", "/bytes/5000"));
  std::vector<std::size_t> seen_at_progress;
  std::vector<std::optional<std::uint64_t>> totals;
  auto got = egress_fetch(
      r,
      [&](std::uint64_t, std::optional<std::uint64_t> total) {
        seen_at_progress.push_back(probe.events().size());
        totals.push_back(total);
      },
      [] { return false; }, test_server().options(probe.ledger));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, pattern(5000));
  ASSERT_FALSE(seen_at_progress.empty());
  EXPECT_EQ(seen_at_progress.front(), 1u);  // the outbound event was already there
  EXPECT_EQ(totals.back(), std::optional<std::uint64_t>(5000));
  const auto events = probe.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].direction, EgressDirection::Outbound);
  EXPECT_EQ(events[0].byte_count, r.url.size());
  EXPECT_NE(events[0].request, 0u);
  EXPECT_EQ(events[1], (EgressEvent{"model-host", "On-device AI: test download", 5000, EgressCategory::Model,
                                    EgressDirection::Inbound, NotSent::No, events[0].request}));
}

TEST(EgressGate, StatusesAreClassified) {
  struct Case {
    int status;
    FetchErrorKind kind;
  };
  const Case cases[] = {{404, FetchErrorKind::Permanent}, {400, FetchErrorKind::Permanent},
                        {410, FetchErrorKind::Permanent}, {408, FetchErrorKind::Transient},
                        {429, FetchErrorKind::Transient}, {500, FetchErrorKind::Transient},
                        {503, FetchErrorKind::Transient}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LedgerProbe probe;
    const std::string url = test_server().url("a.test", "/status/" + std::to_string(c.status));
    auto got = egress_fetch_simple(request_for(url), test_server().options(probe.ledger));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), "failed to fetch " + url + ": http status: " + std::to_string(c.status));
    EXPECT_TRUE(of_direction(probe.events(), EgressDirection::Inbound).empty());
    // Answered with an error: the request left, and its row says so.
    const auto outbound = of_direction(probe.events(), EgressDirection::Outbound);
    ASSERT_EQ(outbound.size(), 1u);
    EXPECT_EQ(outbound[0].not_sent, NotSent::No);
  }
}

TEST(EgressGate, EmptyBodySucceedsWithInboundEventOfZeroBytes) {
  LedgerProbe probe;
  int progress_calls = 0;
  auto got = egress_fetch(
      request_for(test_server().url("a.test", "/empty")),
      [&](std::uint64_t, std::optional<std::uint64_t>) { ++progress_calls; }, [] { return false; },
      test_server().options(probe.ledger));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(progress_calls, 0);
  const auto inbound = of_direction(probe.events(), EgressDirection::Inbound);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].byte_count, 0u);
}

TEST(EgressGate, BodyLimitAdmitsExactlyTheLimit) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case c : {Case{999, true}, Case{1000, true}, Case{1001, false}, Case{70000, false}}) {
    SCOPED_TRACE(c.size);
    LedgerProbe probe;
    const std::string url = test_server().url("a.test", "/bytes/" + std::to_string(c.size));
    FetchRequest r = request_for(url);
    r.max_bytes = 1000;
    auto got = egress_fetch_simple(r, test_server().options(probe.ledger));
    const auto inbound = of_direction(probe.events(), EgressDirection::Inbound);
    ASSERT_EQ(inbound.size(), 1u);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, pattern(c.size));
      EXPECT_EQ(inbound[0].byte_count, c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, FetchErrorKind::BodyRead);
      EXPECT_TRUE(got.error().message.starts_with("failed to read response body from " + url + ": "))
          << got.error().message;
      EXPECT_GT(inbound[0].byte_count, 1000u);
    }
  }
}

TEST(EgressGate, CancelAfterFirstChunk) {
  LedgerProbe probe;
  int progress_calls = 0;
  auto got = egress_fetch(
      request_for(test_server().url("a.test", "/chunks/5/1000")),
      [&](std::uint64_t, std::optional<std::uint64_t>) { ++progress_calls; }, [&] { return progress_calls >= 1; },
      test_server().options(probe.ledger));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FetchErrorKind::Cancelled);
  EXPECT_EQ(got.error().text(), "cancelled");
  EXPECT_EQ(progress_calls, 1);
  const auto inbound = of_direction(probe.events(), EgressDirection::Inbound);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].byte_count, 1000u);
}

TEST(EgressGate, PanicInACallbackReachesTheCaller) {
  LedgerProbe probe;
  const FetchRequest r = request_for(test_server().url("a.test", "/bytes/100"));
  EXPECT_THROW(egress_fetch(
                   r, [](std::uint64_t, std::optional<std::uint64_t>) { bv::panic("progress broke"); },
                   [] { return false; }, test_server().options(probe.ledger)),
               bv::Panic);
}

// Behind a proxy that cannot reach the host (it answers CONNECT with 403 or
// 502), the request reached the proxy only: its row says no connection was
// made, not that a connection lacked a secure one.
TEST(EgressGate, ARequestWhoseProxyCouldNotReachTheHostMadeNoConnection) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test_server().refusing_proxy_port());
  for (const char* host : {"a.test", "b.test"}) {  // 403, 502
    SCOPED_TRACE(host);
    LedgerProbe probe;
    setenv("https_proxy", proxy.c_str(), 1);
    auto got = egress_fetch_simple(request_for(test_server().url(host, "/bytes/4"), EgressCategory::Content),
                                   test_server().options(probe.ledger));
    unsetenv("https_proxy");
    ASSERT_FALSE(got);
    const auto outbound = of_direction(probe.events(), EgressDirection::Outbound);
    ASSERT_EQ(outbound.size(), 2u);
    EXPECT_EQ(outbound[1].not_sent, NotSent::NoConnection);
    EXPECT_EQ(outbound[1].request, outbound[0].request);
  }
}

// Each request ends with exactly one settled event under its own id, however
// it ends: the ledger writer forgets it then, so requests answered with an
// error, timed out or cancelled with nothing come never fill what it holds.
TEST(EgressGate, EveryRequestEndsWithOneSettledEvent) {
  const auto quiet = [](std::uint64_t, std::optional<std::uint64_t>) {};
  struct Case {
    const char* name;
    std::string path;
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
    std::function<bool()> cancel;
    std::chrono::milliseconds head;
  };
  const Case cases[] = {
      {"answered", "/bytes/7", quiet, [] { return false; }, std::chrono::milliseconds(30'000)},
      {"error status", "/status/404", quiet, [] { return false; }, std::chrono::milliseconds(30'000)},
      {"no connection", "", quiet, [] { return false; }, std::chrono::milliseconds(30'000)},
      {"headers timed out", "/stall/4000", quiet, [] { return false; }, std::chrono::milliseconds(200)},
      {"cancelled with nothing come", "/bytes/100", quiet, [] { return true; }, std::chrono::milliseconds(30'000)},
      {"a callback that threw", "/bytes/100",
       [](std::uint64_t, std::optional<std::uint64_t>) { bv::panic("progress broke"); }, [] { return false; },
       std::chrono::milliseconds(30'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerProbe probe;
    GateOptions options = test_server().options(probe.ledger);
    options.head_timeout = c.head;
    FetchRequest r = request_for(test_server().url("a.test", c.path));
    if (c.path.empty()) {
      options.resolve = {"a.test:1:127.0.0.1"};  // nothing listens on port 1
      r = request_for("https://a.test:1/abc");
    }
    try {
      (void)egress_fetch(r, c.progress, c.cancel, options);
    } catch (const bv::Panic&) {
    }
    const auto events = probe.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(probe.settled(), std::vector<std::uint64_t>{events[0].request});
  }
}

TEST(EgressGate, CompressedAnswerHasNoKnownTotalAndIsDecoded) {
  LedgerProbe probe;
  std::optional<std::uint64_t> last_total = 1;
  auto got = egress_fetch(
      request_for(test_server().url("a.test", "/gzip/20000")),
      [&](std::uint64_t, std::optional<std::uint64_t> total) { last_total = total; }, [] { return false; },
      test_server().options(probe.ledger));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, pattern(20000));
  EXPECT_EQ(last_total, std::nullopt);
}

TEST(EgressGate, RedirectsStayOnHttps) {
  const std::string to_https = test_server().url("b.test", "/bytes/7");
  const std::string to_http = "http://b.test:" + std::to_string(test_server().port()) + "/bytes/7";
  {
    LedgerProbe probe;
    auto got = egress_fetch_simple(request_for(test_server().url("a.test", "/redirect?to=" + to_https)),
                                   test_server().options(probe.ledger));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, pattern(7));
  }
  {
    LedgerProbe probe;
    const std::string start = test_server().url("a.test", "/redirect");
    auto got = egress_fetch_simple(request_for(start + "?to=" + to_http), test_server().options(probe.ledger));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    // The address is shown without its query.
    EXPECT_TRUE(got.error().message.starts_with("failed to fetch " + start + ": ")) << got.error().message;
    EXPECT_EQ(got.error().message.find("?to="), std::string::npos);
    EXPECT_TRUE(of_direction(probe.events(), EgressDirection::Inbound).empty());
  }
  {
    // A chain longer than ten redirects ends as a passing failure.
    LedgerProbe probe;
    std::string url = test_server().url("b.test", "/bytes/7");
    for (int i = 0; i < 11; ++i) {
      std::string escaped;
      for (char ch : url) escaped += (ch == '?' || ch == '=' || ch == '%' || ch == '&') ? fmt_escape(ch) : std::string(1, ch);
      url = test_server().url(i % 2 ? "a.test" : "b.test", "/redirect?to=" + escaped);
    }
    auto got = egress_fetch_simple(request_for(url), test_server().options(probe.ledger));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    EXPECT_NE(got.error().message.find("redirect"), std::string::npos) << got.error().message;
  }
}

TEST(EgressGate, RefusesAddressesThatAreNotHttps) {
  LedgerProbe probe;
  const std::string url = "http://a.test:" + std::to_string(test_server().port()) + "/bytes/3";
  auto got = egress_fetch_simple(request_for(url), test_server().options(probe.ledger));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
  EXPECT_EQ(got.error().message, "failed to fetch " + url + ": only https addresses are allowed");
  EXPECT_TRUE(probe.events().empty());
}

TEST(EgressGate, ErrorTextsCarryNoCredentialOrQuery) {
  LedgerProbe probe;
  const std::string port = std::to_string(test_server().port());
  auto got = egress_fetch_simple(
      request_for("https://user:hunter2@a.test:" + port + "/status/404?token=s3cret#frag"),
      test_server().options(probe.ledger));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to fetch https://a.test:" + port + "/status/404: http status: 404");
}

TEST(EgressGate, TimeLimits) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> whole;
    std::chrono::milliseconds head;
  };
  const Case cases[] = {{"head", std::nullopt, std::chrono::milliseconds(200)},
                        {"whole", std::chrono::milliseconds(300), std::chrono::milliseconds(30'000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerProbe probe;
    GateOptions options = test_server().options(probe.ledger);
    options.head_timeout = c.head;
    FetchRequest r = request_for(test_server().url("a.test", "/stall/4000"));
    r.timeout = c.whole;
    const auto start = std::chrono::steady_clock::now();
    auto got = egress_fetch_simple(r, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  }
}

TEST(EgressGate, CertificateFailureOfOtherCategoriesOrHostsIsNotRetried) {
  struct Case {
    const char* host;
    EgressCategory category;
  };
  for (const Case c : {Case{"models.test", EgressCategory::Content}, Case{"models.test", EgressCategory::Account},
                       Case{"a.test", EgressCategory::Model}}) {
    SCOPED_TRACE(c.host);
    LedgerProbe probe;
    GateOptions options = test_server().options(probe.ledger);
    options.builtin_roots_pem = test_server().other_ca_pem();
    options.platform_roots_file = test_server().ca_file();  // a retry would succeed
    auto got = egress_fetch_simple(request_for(test_server().url(c.host, "/bytes/4"), c.category), options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    // A retry would have succeeded; the certificate failure shows there was none.
    EXPECT_TRUE(is_certificate_error(got.error().message)) << got.error().message;
  }
}

// One test, in order, because the flag it watches is process-wide and never
// reset (under --gtest_repeat it is already set on later rounds).
TEST(EgressGate, CertificateRetryUsesSystemStoreWithoutRedirects) {
  const bool flag_before = egress_used_platform_roots();
  auto options_for = [](EgressLedger& ledger) {
    GateOptions options = test_server().options(ledger);
    options.builtin_roots_pem = test_server().other_ca_pem();
    options.platform_roots_file = test_server().ca_file();
    return options;
  };
  {
    LedgerProbe probe;
    const std::string url =
        test_server().url("models.test", "/redirect?to=" + test_server().url("models.test", "/bytes/3"));
    auto got = egress_fetch_simple(request_for(url), options_for(probe.ledger));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    EXPECT_EQ(got.error().message, "failed to fetch " + redact_url(url) + ": too many redirects");
    EXPECT_EQ(egress_used_platform_roots(), flag_before);
    EXPECT_EQ(probe.events().size(), 1u);
  }
  {
    LedgerProbe probe;
    auto got = egress_fetch_simple(request_for(test_server().url("models.test", "/status/404")),
                                   options_for(probe.ledger));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchErrorKind::Transient);
    EXPECT_TRUE(is_certificate_error(got.error().message)) << got.error().message;
    EXPECT_EQ(egress_used_platform_roots(), flag_before);
  }
  {
    LedgerProbe probe;
    auto got = egress_fetch_simple(request_for(test_server().url("MODELS.test", "/bytes/10")),
                                   options_for(probe.ledger));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, pattern(10));
    EXPECT_TRUE(egress_used_platform_roots());
    const auto events = probe.events();
    ASSERT_EQ(events.size(), 2u);  // the retry records no second outbound event
    EXPECT_EQ(events[0].direction, EgressDirection::Outbound);
    EXPECT_EQ(events[1].direction, EgressDirection::Inbound);
    EXPECT_EQ(events[1].byte_count, 10u);
  }
}

TEST(EgressGate, BuiltInBundleIsCompiledIn) {
  // Without a test authority the built-in bundle does not trust the local server.
  LedgerProbe probe;
  GateOptions options = test_server().options(probe.ledger);
  options.builtin_roots_pem.reset();
  auto got = egress_fetch_simple(request_for(test_server().url("a.test", "/bytes/1"), EgressCategory::Content),
                                 options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is_certificate_error(got.error().message)) << got.error().message;
}

TEST(EgressHostAllowed, OnlyModelDownloadsFromTheKnownHosts) {
  const EgressHosts hosts = default_egress_hosts();
  const std::string hub = hosts.model_hub;
  struct Case {
    std::string url;
    EgressCategory category;
    bool allowed;
  };
  const Case cases[] = {
      {"https://" + hub + "/x/model.onnx", EgressCategory::Model, true},
      {"https://" + hosts.maker_download + "/a/x", EgressCategory::Model, true},
      {"https://" + hosts.maker_mirror, EgressCategory::Model, true},
      {"https://" + hosts.raw_files + "/v.onnx", EgressCategory::Model, true},
      {"https://HUGGINGFACE.CO/x", EgressCategory::Model, hub == "huggingface.co"},
      {"https://" + hub + ":8443/x", EgressCategory::Model, true},
      {"https://" + hub + "?q", EgressCategory::Model, true},
      {"https://" + hub + "/x", EgressCategory::Content, false},
      {"https://" + hub + "/x", EgressCategory::Account, false},
      {"https://user@" + hub + "/x", EgressCategory::Model, false},
      {"http://" + hub + "/x", EgressCategory::Model, false},
      {"HTTPS://" + hub + "/x", EgressCategory::Model, false},
      {"https://evil" + hub + "/x", EgressCategory::Model, false},
      {"https://cdn." + hub + "/x", EgressCategory::Model, false},
      {"https://", EgressCategory::Model, false},
      {"https:///x", EgressCategory::Model, false},
      {"https://:443/x", EgressCategory::Model, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(egress_host_allowed(c.url, c.category, hosts), c.allowed) << c.url;
  }
}

TEST(EgressGate, CertificateErrorText) {
  const std::pair<const char*, bool> cases[] = {
      {"SSL certificate problem: unable to get local issuer certificate", true},
      {"invalid peer certificate: UnknownIssuer", true},
      {"CERTIFICATE expired", true},
      {"Could not resolve host: a.test", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_certificate_error(text), expected) << text;
}

TEST(EgressGate, RedactUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.test/x/y", "https://a.test/x/y"},
      {"https://a.test/x?token=1", "https://a.test/x"},
      {"https://a.test/x#frag", "https://a.test/x"},
      {"https://u:p@a.test:8443/x?k=v", "https://a.test:8443/x"},
      {"https://u:p@a.test", "https://a.test"},
      {"https://a.test/p@th", "https://a.test/p@th"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(EgressGate, ConnectToSendsAnAddressWithoutPortToTheLocalServer) {
  LedgerProbe probe;
  GateOptions options = test_server().options(probe.ledger);
  options.connect_to.push_back("a.test:443:127.0.0.1:" + std::to_string(test_server().port()));
  auto body = egress_fetch_simple(request_for("https://a.test/text/reached"), options);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(std::string(body->begin(), body->end()), "reached");
  // Without the mapping the same address goes to port 443, where nothing listens.
  options.connect_to.clear();
  options.connect_timeout = std::chrono::milliseconds(2000);
  EXPECT_FALSE(egress_fetch_simple(request_for("https://a.test/text/reached"), options));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::egress
