// The egress ledger's summary, newest rows and the front end's own reports,
// the signed-in account and a kept folder's cloud-reading consent, over a
// real store; rows are written through the ledger writer's store.
#include <gtest/gtest.h>

#include <limits>

#include "egress/ledger_writer.hpp"
#include "error_text.hpp"
#include "local-retrieval/store/sources.hpp"
#include "records/writer.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/source_bundles.hpp"
#include "state/state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(EgressWindow, MillisecondsRoundOutwardToWholeSecondsWithoutOverflow) {
  struct Case {
    std::int64_t ms, floor, ceil;
  };
  const Case cases[] = {
      {0, 0, 0},         {1, 0, 1},          {999, 0, 1},     {1000, 1, 1},
      {1500, 1, 2},      {2001, 2, 3},       {-1, -1, 0},     {-999, -1, 0},
      {-1000, -1, -1},   {-1001, -2, -1},    {kMax, 9'223'372'036'854'775, 9'223'372'036'854'776},
      {kMin, -9'223'372'036'854'776, -9'223'372'036'854'775},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_seconds(c.ms), c.floor) << c.ms;
    EXPECT_EQ(ceil_seconds(c.ms), c.ceil) << c.ms;
  }
}

class EgressLedger : public RetrievalStateTest {
 protected:
  // One row through the writer's store, then stamped at the given UTC time.
  void row_at(const std::string& when, std::int64_t bytes, const std::string& category,
              const std::string& direction = "outbound") {
    auto store = egress_ledger_store(state_);
    ASSERT_TRUE(store(egress::EgressRow{"relay", direction, bytes, "purpose", category}).has_value());
    exec(db(), "UPDATE egress_ledger SET occurred_at = '" + when + "' WHERE id = (SELECT MAX(id) FROM egress_ledger)");
  }
  std::string summary(std::int64_t since, std::int64_t until) {
    auto rows = summarize_egress(*state_, since, until);
    return rows ? records::to_json(*rows) : "error " + rows.error();
  }
  std::string ledger_rows() { return scalar(db(), "SELECT COUNT(*) FROM egress_ledger"); }
};

TEST_F(EgressLedger, TheSummaryCoversEverySecondTheWindowTouches) {
  row_at("1969-12-31 23:59:59", 7, "account");
  row_at("1970-01-01 00:00:00", 1, "model", "inbound");
  row_at("1970-01-01 00:00:01", 100, "content");
  row_at("1970-01-01 00:00:03", 50, "content");
  row_at("1970-01-01 00:00:04", 1, "model", "inbound");

  EXPECT_EQ(summary(1500, 2001), R"([{"category":"content","direction":"outbound","byteCount":150,"events":2}])");
  EXPECT_EQ(summary(-1, -1), R"([{"category":"account","direction":"outbound","byteCount":7,"events":1},)"
                             R"({"category":"model","direction":"inbound","byteCount":1,"events":1}])");
  EXPECT_EQ(summary(5000, 9000), "[]");
  EXPECT_EQ(summary(3000, 1000), "[]");
  EXPECT_EQ(summary(3500, 3100), "[]");  // reversed, though its rounded seconds 3 and 4 hold rows
  // The extremes give their exact seconds, which the database reads as no instant.
  EXPECT_EQ(summary(kMin, kMax), "[]");
  EXPECT_EQ(summary(kMax, kMax), "[]");
}

TEST_F(EgressLedger, TheNewestRowsComeFirstFromTheOffsetAsked) {
  for (int i = 0; i < 52; ++i) row_at("2026-01-02 03:04:05", i, "content");
  auto none = list_egress_entries(*state_, 0);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  auto two = list_egress_entries(*state_, 2);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(records::to_json(*two),
            R"([{"occurred_at":"2026-01-02 03:04:05","destination":"relay","direction":"outbound","byte_count":51,)"
            R"("purpose":"purpose","category":"content","id":52},)"
            R"({"occurred_at":"2026-01-02 03:04:05","destination":"relay","direction":"outbound","byte_count":50,)"
            R"("purpose":"purpose","category":"content","id":51}])");
  EXPECT_EQ(list_egress_entries(*state_, std::numeric_limits<std::uint32_t>::max())->size(), 52u);
  auto oldest = list_egress_entries(*state_, 5, 50);
  ASSERT_TRUE(oldest.has_value()) << oldest.error();
  ASSERT_EQ(oldest->size(), 2u);
  EXPECT_EQ((*oldest)[0].byte_count, 1);
  EXPECT_EQ((*oldest)[1].byte_count, 0);
}

TEST_F(EgressLedger, AReportedTransferIsStoredAsGivenOrRefusedWithoutARow) {
  ASSERT_TRUE(record_front_end_egress(*state_, "api.example", "inbound", -40, "Cloud AI: an answer", "encrypted"));
  ASSERT_TRUE(record_front_end_egress(*state_, "api.example", "inbound", 100, "Cloud AI: an answer", "encrypted"));
  auto newest = list_egress_entries(*state_, 2);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ((*newest)[1].byte_count, -40);
  EXPECT_EQ(summary(0, 4'000'000'000'000),
            R"([{"category":"encrypted","direction":"inbound","byteCount":60,"events":2}])");

  EXPECT_EQ(record_front_end_egress(*state_, "api.example", "inbound", 1, "p", "Encrypted") | or_error(""),
            "unknown egress category: Encrypted");
  const std::string direction = record_front_end_egress(*state_, "api.example", "sideways", 1, "p", "content") |
                                or_error("");
  EXPECT_NE(direction.find("CHECK constraint failed"), std::string::npos) << direction;
  EXPECT_EQ(ledger_rows(), "2");
}

TEST_F(EgressLedger, EveryCallNamesAPoisonedIndexAndBadIdsAreRefusedBeforeIt) {
  poison(state_->local_index);
  const std::string poisoned = "local index lock poisoned";
  EXPECT_EQ(summarize_egress(*state_, 0, 1) | or_error(""), poisoned);
  EXPECT_EQ(list_egress_entries(*state_, 1) | or_error(""), poisoned);
  EXPECT_EQ(record_front_end_egress(*state_, "relay", "outbound", 1, "p", "content") | or_error(""), poisoned);
  EXPECT_EQ(set_retrieval_account(*state_, "user-1") | or_error(""), poisoned);
  EXPECT_EQ(set_retrieval_account(*state_, std::nullopt) | or_error(""), poisoned);
  EXPECT_EQ(set_folder_cloud_read(*state_, "any", "consent-1") | or_error(""), poisoned);
  for (const std::string& bad : {std::string(65, 'u'), std::string(), std::string("a/b"), std::string("a\x1f"),
                                std::string("user.1"), std::string("\xC3\xBC")}) {
    EXPECT_EQ(set_retrieval_account(*state_, bad) | or_error(""), kNotAUserIdText) << bad;
    EXPECT_EQ(set_folder_cloud_read(*state_, "any", bad) | or_error(""), kNotAConsentIdText) << bad;
  }
}

class CloudReadConsent : public RetrievalStateTest {
 protected:
  CloudReadConsent() { add_source("folder"); }
  std::string consent_of(const std::string& id) {
    return scalar(db(), "SELECT COALESCE(cloud_read_consent_id, '-') || ' ' || COALESCE(cloud_read_user_id, '-') "
                        "FROM sources WHERE id = '" + id + "'");
  }
  bool reading(const std::string& id) {
    return scalar(db(), "SELECT cloud_reading FROM sources WHERE id = '" + id + "'") == "1";
  }
  void turn_reading_on(const std::string& id) {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(*local_retrieval::store_set_cloud_reading(**index, id, true));
  }
};

TEST_F(CloudReadConsent, AConsentNeedsAnAccountAndSigningOutKeepsItsUser) {
  const std::string refused(kCloudReadRefusedText);
  EXPECT_EQ(set_folder_cloud_read(*state_, "folder", "consent-1") | or_error(""), refused);
  EXPECT_EQ(consent_of("folder"), "- -");

  ASSERT_TRUE(set_retrieval_account(*state_, "user_1"));
  ASSERT_TRUE(set_folder_cloud_read(*state_, "folder", "consent-1"));
  EXPECT_EQ(consent_of("folder"), "consent-1 user_1");
  ASSERT_TRUE(set_retrieval_account(*state_, std::nullopt));
  EXPECT_EQ(consent_of("folder"), "consent-1 user_1");
  EXPECT_EQ(set_folder_cloud_read(*state_, "folder", "consent-2") | or_error(""), refused);
  EXPECT_EQ(consent_of("folder"), "consent-1 user_1");
}

TEST_F(CloudReadConsent, WithdrawingNeedsNoAccountAndTurnsCloudReadingOff) {
  ASSERT_TRUE(set_retrieval_account(*state_, "user_1"));
  ASSERT_TRUE(set_folder_cloud_read(*state_, "folder", "consent-1"));
  turn_reading_on("folder");
  ASSERT_TRUE(reading("folder"));
  ASSERT_TRUE(set_retrieval_account(*state_, std::nullopt));
  ASSERT_TRUE(set_folder_cloud_read(*state_, "folder", std::nullopt));
  EXPECT_EQ(consent_of("folder"), "- -");
  EXPECT_FALSE(reading("folder"));
}

TEST_F(CloudReadConsent, ASyncedBaseARevokedFolderOrAnUnknownSourceIsRefused) {
  add_source("team-kb", "full");
  add_source("gone");
  ASSERT_TRUE(revoke_folder_grant(*state_, nullptr, "gone"));
  ASSERT_TRUE(set_retrieval_account(*state_, "user_1"));
  const std::string refused(kCloudReadRefusedText);
  for (const std::string id : {"team-kb", "gone", "unknown", "folder'; DROP TABLE sources; --"}) {
    EXPECT_EQ(set_folder_cloud_read(*state_, id, "consent-1") | or_error(""), refused) << id;
    EXPECT_EQ(set_folder_cloud_read(*state_, id, std::nullopt) | or_error(""), refused) << id;
  }
  EXPECT_EQ(consent_of("team-kb"), "- -");
  EXPECT_EQ(consent_of("gone"), "- -");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
