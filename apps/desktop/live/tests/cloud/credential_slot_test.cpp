// The credential slot on a manual clock: stored credentials, refusals,
// waits that run out, several waiters, and the form checks per vendor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "live/cloud_transcription.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// The two helpers make the two forms a credential can take: a socket address with a secret, and an
// address alone. The vendor checks tell them apart by whether the secret is present.
CloudCredential with_auth(std::string url) { return {std::move(url), "secret"}; }
CloudCredential address(std::string url) { return {std::move(url), std::nullopt}; }

// A slot on a manual clock that counts its requests.
struct SlotFixture {
  ManualClock clock;
  std::atomic<int> requests{0};
  std::function<void()> on_request;
  // The slot's callback uses the fixture's own members, so the fixture must not be copied or
  // moved, and the slot is declared after the members it uses.
  SharedSlot slot = std::make_shared<CloudCredentialSlot>(
      [this] {
        ++requests;
        if (on_request) on_request();
      },
      clock);

  // Starts a wait on its own thread and returns once it has asked.
  std::future<Result<CloudCredential>> wait_async(int requests_before) {
    // The argument is the number of requests made so far, and the call returns when the count
    // passes it. Only then is the waiter sure to be counted, so a refusal given next answers it.
    // The future's destructor blocks until the wait ends, so each wait must be answered or run out
    // before its test can leave.
    auto f = std::async(std::launch::async, [this] { return slot->wait(); });
    while (requests.load() <= requests_before) std::this_thread::sleep_for(1ms);
    return f;
  }
};

// The 60 ms are real time. The slot's deadline follows the manual clock, so this pause cannot make
// a wait run out.
bool still_waiting(std::future<Result<CloudCredential>>& f) { return f.wait_for(60ms) == std::future_status::timeout; }

TEST(CredentialSlot, ACredentialProvidedBeforeAnyRequestIsTakenWithoutOne) {
  SlotFixture s;
  s.slot->provide(with_auth("wss://a"));
  auto got = s.slot->wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->socket_url, "wss://a");
  EXPECT_EQ(s.requests, 0);
}

TEST(CredentialSlot, TheNewestTwoOfThreeAreKeptAndTakenNewestFirst) {
  SlotFixture s;
  s.slot->provide(with_auth("wss://1"));
  s.slot->provide(with_auth("wss://2"));
  s.slot->provide(with_auth("wss://3"));
  EXPECT_EQ(s.slot->stored(), 2u);
  EXPECT_EQ(s.slot->wait()->socket_url, "wss://3");
  EXPECT_EQ(s.slot->wait()->socket_url, "wss://2");
  EXPECT_EQ(s.requests, 0);
  // Empty again: the next wait asks.
  auto f = s.wait_async(0);
  s.slot->provide(with_auth("wss://4"));
  EXPECT_EQ(f.get()->socket_url, "wss://4");
}

TEST(CredentialSlot, RefusalsWhileNobodyWaitsAreForgottenByTheNextLoneWait) {
  SlotFixture s;
  for (int i = 0; i < 3; ++i) s.slot->provide(std::nullopt);
  // Refusals are capped at two as well, so three in a row count as two.
  EXPECT_EQ(s.slot->refusals(), 2u);
  auto f = s.wait_async(0);
  // The wait asked for a credential although refusals were stored, which means it dropped them
  // first.
  EXPECT_EQ(s.requests, 1);
  EXPECT_TRUE(still_waiting(f));  // the leftover refusals did not answer it
  s.slot->provide(address("wss://fresh"));
  auto got = f.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->socket_url, "wss://fresh");
}

// With a request that takes 4 s, the wait ends at 14 s on the manual clock. A wait measured from
// its own start would already be over at the 13.99 s check.
TEST(CredentialSlot, NoAnswerRunsOutTenSecondsAfterTheRequest) {
  SlotFixture s;
  // The request itself takes 4 s: the deadline counts from its end.
  s.on_request = [&] { s.clock.advance(4s); };
  auto f = s.wait_async(0);
  s.clock.advance(9'990ms);
  EXPECT_TRUE(still_waiting(f));
  s.clock.advance(10ms);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no speech-to-text credential arrived in time");
  // A wait that runs out must also take itself off the waiter count, or a later lone wait would
  // not look alone.
  EXPECT_EQ(s.slot->waiters(), 0u);
}

TEST(CredentialSlot, ARefusalAnswersTheWaiter) {
  SlotFixture s;
  auto f = s.wait_async(0);
  s.slot->provide(std::nullopt);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no speech-to-text credential is available");
  // The refusal was used up by the waiter it answered and is not left behind for the next one.
  EXPECT_EQ(s.slot->refusals(), 0u);
}

TEST(CredentialSlot, SeveralWaitersEachTakeAtMostOneCredential) {
  SlotFixture s;
  auto a = s.wait_async(0);
  // Each further waiter makes a request of its own, so the expected count goes up by one per call.
  auto b = s.wait_async(1);
  auto c = s.wait_async(2);
  EXPECT_EQ(s.slot->waiters(), 3u);
  s.slot->provide(with_auth("wss://first"));
  s.slot->provide(with_auth("wss://second"));
  // Two of the three are answered, each with its own credential; the third
  // waits on (the slot's clock stands still).
  const auto all = {&a, &b, &c};
  auto answered = [&] {
    return std::count_if(all.begin(), all.end(), [](auto* f) { return f->wait_for(0s) == std::future_status::ready; });
  };
  // This limit is in real time and only stops the polling if a waiter is never woken; the slot's
  // own deadline cannot pass while the manual clock stands still.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answered() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::vector<std::string> urls;
  std::vector<std::future<Result<CloudCredential>>*> pending;
  for (auto* f : all) {
    if (f->wait_for(0s) == std::future_status::ready) {
      // A future's result can be taken only once, so the answered ones are read here and only the
      // rest are kept for the check after the clock moves.
      urls.push_back(f->get()->socket_url);
    } else {
      pending.push_back(f);
    }
  }
  // Which waiter wakes first is up to the scheduler, so the addresses are sorted before they are
  // compared.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"wss://first", "wss://second"}));
  ASSERT_EQ(pending.size(), 1u);
  // All three waits began at the same manual time, so 10 s brings the remaining one to its
  // deadline.
  s.clock.advance(10s);
  EXPECT_EQ(pending[0]->get().error(), "no speech-to-text credential arrived in time");
}

TEST(CredentialOperations, EachVendorChecksTheCredentialsForm) {
  struct Case {
    const char* vendor;
    CredentialOperation op;
    CloudCredential given;
    std::optional<std::string> error;
  };
  // An empty error means the form is accepted. Gemini and elevenlabs take an address alone and
  // refuse one with a secret, while deepgram and sarvam need the secret, each with its own error
  // text.
  const Case cases[] = {
      {"gemini", &cloud_credential_for_vendor, address("wss://g"), std::nullopt},
      {"gemini", &cloud_credential_for_vendor, with_auth("wss://g"),
       "refused a speech-to-text credential meant for another vendor"},
      {"elevenlabs", &cloud_credential_url, address("wss://e"), std::nullopt},
      {"elevenlabs", &cloud_credential_url, with_auth("wss://e"),
       "refused a speech-to-text credential meant for another vendor"},
      {"deepgram", &cloud_credential_secret, with_auth("wss://d"), std::nullopt},
      {"deepgram", &cloud_credential_secret, address("wss://d"), "the speech-to-text credential carries no secret"},
      {"sarvam", &cloud_credential_ticket, with_auth("wss://s"), std::nullopt},
      {"sarvam", &cloud_credential_ticket, address("wss://s"), "the speech-to-text credential carries no ticket"},
  };
  for (const auto& c : cases) {
    SlotFixture s;
    s.slot->provide(c.given);
    auto source = credential_source(c.op, s.slot);
    auto got = (*source)();
    if (c.error) {
      ASSERT_FALSE(got) << c.vendor;
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << c.vendor << ": " << got.error();
      EXPECT_EQ(*got, c.given);
    }
    // The check runs after the credential has left the slot, so a refused one cannot be handed out
    // again to the next attempt.
    EXPECT_EQ(s.slot->stored(), 0u) << "a refused credential is consumed";
  }
  // Errors of the wait pass through unchanged.
  SlotFixture s;
  auto f = std::async(std::launch::async, [&] { return cloud_credential_secret(*s.slot); });
  while (s.requests.load() == 0) std::this_thread::sleep_for(1ms);
  // The wait has already asked, so the refusal reaches it, and its error must come back as it is,
  // not as a complaint about the credential's form.
  s.slot->provide(std::nullopt);
  EXPECT_EQ(f.get().error(), "no speech-to-text credential is available");
}

TEST(CredentialOperations, TheVendorTableNamesItsFiveRowsExactly) {
  const auto& table = vendor_table();
  ASSERT_EQ(table.size(), 5u);
  const std::pair<std::string_view, CredentialOperation> want[] = {
      {"gemini", &cloud_credential_for_vendor},  {"openai", &cloud_credential_secret},
      {"sarvam", &cloud_credential_ticket},      {"deepgram", &cloud_credential_secret},
      {"elevenlabs", &cloud_credential_url}};
  // The row order is part of the contract, because vendor_index returns a row's position and
  // vendor_provider is called with it.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, want[i].first);
    EXPECT_EQ(table[i].credential, want[i].second) << want[i].first;
    EXPECT_EQ(vendor_index(want[i].first), i);
  }
  // Names match exactly: other capitals, an added hyphen, a trailing space or an empty name find
  // no builder.
  for (std::string_view other : {"Gemini", "DEEPGRAM", "eleven-labs", "openai ", ""})
    EXPECT_FALSE(vendor_builder(other)) << other;
}

TEST(CredentialOperations, EveryTierAsksItsSlotBeforeEachConnection) {
  for (std::string_view vendor : {"gemini", "openai", "sarvam", "deepgram", "elevenlabs"}) {
    ASSERT_TRUE(vendor_builder(vendor)) << vendor;
    SlotFixture s;
    // Here the real vendor builders run, unlike in tests that put recording providers in the
    // table.
    auto provider = vendor_provider(*vendor_index(vendor), s.slot, std::make_shared<LineSeconds>());
    EXPECT_FALSE(provider->is_local());
    transcription::SessionConfig config;
    config.sources = {transcription::AudioSource::Mic};
    auto session = provider->start_session(config);
    ASSERT_TRUE(session) << vendor;
    // The worker asks before it connects; a refusal fails that attempt
    // without any network use.
    while (s.requests.load() == 0) std::this_thread::sleep_for(1ms);
    // The refusal must follow the request. Given earlier, it would be forgotten by the worker's
    // wait, which would then hold on for a credential.
    s.slot->provide(std::nullopt);
    // Finishing still succeeds when the only attempt to connect was refused.
    auto totals = transcription::finish_session(std::move(*session));
    EXPECT_TRUE(totals) << vendor;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
