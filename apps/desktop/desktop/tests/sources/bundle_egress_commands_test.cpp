// The synced knowledge base and egress ledger commands through the command
// table, as a page calls them: a real index store and private sessions
// database in a temporary folder, manifests and parts signed with a key pair
// the test makes with openssl and hands over in the environment.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The local index tests' signer runs the openssl tool and their hash script.
#define BV_OPENSSL "/usr/bin/openssl"
#define BV_BUNDLE_TEST_DIR BV_INFERENCE_TEST_DIR "/../../local-retrieval/tests/bundle_parts"
#include "local-retrieval/tests/bundle_parts/bundle_builder.hpp"
#include "command_calls.hpp"
#include "desktop/app.hpp"
#include "egress/ledger_writer.hpp"
#include "private-stores/private_sessions.hpp"
#include "records/json.hpp"
#include "retrieval/egress_ledger.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/source_bundles.hpp"
#include "state/state_fixture.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace lt = local_retrieval::testing;
using records::Json;
using testing::CommandCalls;
using testing::error_of;

std::string args(const Json& object) { return records::to_json(object); }

class SourceCommands : public retrieval::testing::RetrievalStateTest {
 protected:
  SourceCommands() {
    ::setenv(retrieval::kBundleKeyVariable, lt::BundleSigner::shared().public_key_hex().c_str(), 1);
    auto opened = private_stores::open_private_sessions_db(dir_ / std::string(private_stores::kPrivateSessionsFile));
    if (!opened) std::abort();
    sessions_ = *opened;
    ModelsTest::state_->manage(state_);
    ModelsTest::state_->manage(sessions_);
  }
  ~SourceCommands() override { ::unsetenv(retrieval::kBundleKeyVariable); }

  std::string call(const std::string& command, const Json& request = Json::object()) {
    return calls_.call(*app_, command, args(request));
  }
  // The frame's refusal of one argument, which names it and the command.
  static bool frame_refused(const std::string& answer, const std::string& key, const std::string& command) {
    return answer.rfind("error \"invalid args `" + key + "` for command `" + command + "`", 0) == 0;
  }

  void attempt(const std::string& source) {
    auto guard = private_stores::lock_private_sessions(*sessions_);
    ASSERT_TRUE(guard);
    const std::string text = "INSERT INTO practice_attempts (question_id, question, origin, source_id, coverage, "
                             "no_answer, practised_at_ms) VALUES ('q', 'q', 'asked', '" + source + "', 0.5, 0, 1)";
    ASSERT_EQ(sqlite3_exec((*guard)->handle(), text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::string attempts_of(const std::string& source) {
    auto guard = private_stores::lock_private_sessions(*sessions_);
    return retrieval::testing::scalar((*guard)->handle(),
                                      "SELECT COUNT(*) FROM practice_attempts WHERE source_id = '" + source + "'");
  }
  std::string ledger_rows() { return retrieval::testing::scalar(db(), "SELECT COUNT(*) FROM egress_ledger"); }

  static const lt::Base& team_base() {
    static const lt::Base base = lt::plain_base("team-kb", "team", {3, 2});
    return base;
  }

  std::shared_ptr<PrivateSessionsDb> sessions_;
  CommandCalls calls_;
};

TEST_F(SourceCommands, ABaseIsHandedOverListedAndForgottenWithItsPracticeAttempts) {
  const Json id = {{"knowledgeBaseId", "team-kb"}};
  const auto& base = team_base();
  EXPECT_EQ(call("index_bundle_begin", {{"knowledgeBaseId", "team-kb"}, {"manifestJson", base.manifest}}), "2");
  EXPECT_EQ(call("index_bundle_part", {{"knowledgeBaseId", "team-kb"}, {"ordinal", 1}, {"partJson", base.parts[1]}}),
            error_of("bundle part 1 is not the part expected next (0)"));
  EXPECT_EQ(call("index_bundle_part", {{"knowledgeBaseId", "team-kb"}, {"ordinal", 0}, {"partJson", base.parts[0]}}),
            "3");
  EXPECT_EQ(call("index_bundle_finish", {{"knowledgeBaseId", "team-kb"}, {"displayPath", "Team handbook"}}),
            error_of("bundle is missing parts: 1 of 2 staged"));
  EXPECT_EQ(call("index_bundle_part", {{"knowledgeBaseId", "team-kb"}, {"ordinal", 1}, {"partJson", base.parts[1]}}),
            "2");

  const Json status =
      Json::parse(call("index_bundle_finish", {{"knowledgeBaseId", "team-kb"}, {"displayPath", "Team handbook"}}));
  EXPECT_EQ(status["source_id"], "team-kb");
  EXPECT_EQ(status["display_path"], "Team handbook");
  EXPECT_EQ(status["file_count"], 2);
  EXPECT_EQ(status["chunk_count"], 5);
  EXPECT_TRUE(status["last_indexed_at"].is_string()) << status;
  EXPECT_EQ(status["skipped_files"], Json::array());
  EXPECT_EQ(status["cloud_reading"], false);

  EXPECT_EQ(call("index_bundle_synced_list"), R"(["team-kb"])");
  EXPECT_EQ(call("index_bundle_synced_files", id), R"(["team/a.md","team/b.md"])");

  attempt("team-kb");
  attempt("kept-folder");
  add_source("kept-folder");
  EXPECT_EQ(call("index_bundle_forget", {{"knowledgeBaseId", "kept-folder"}}), "false");
  EXPECT_EQ(attempts_of("kept-folder"), "1");  // a kept folder's practice is its own
  EXPECT_EQ(call("index_bundle_forget", id), "true");
  EXPECT_EQ(attempts_of("team-kb"), "0");
  EXPECT_EQ(call("index_bundle_forget", id), "false");
  EXPECT_EQ(call("index_bundle_synced_list"), "[]");
  EXPECT_EQ(call("index_bundle_synced_files", id), "[]");
}

TEST_F(SourceCommands, BeginForgetAndFilesRefuseALongIdWhilePartAndFinishAskTheStore) {
  const std::string long_id(65, 'k');
  const std::string refused = error_of(retrieval::kNotAKnowledgeBaseIdText);
  EXPECT_EQ(call("index_bundle_begin", {{"knowledgeBaseId", long_id}, {"manifestJson", team_base().manifest}}),
            refused);
  EXPECT_EQ(call("index_bundle_forget", {{"knowledgeBaseId", long_id}}), refused);
  EXPECT_EQ(call("index_bundle_synced_files", {{"knowledgeBaseId", long_id}}), refused);
  const std::string not_syncing = error_of("no bundle is being synced for this knowledge base");
  EXPECT_EQ(call("index_bundle_part", {{"knowledgeBaseId", long_id}, {"ordinal", 0}, {"partJson", "{}"}}),
            not_syncing);
  EXPECT_EQ(call("index_bundle_finish", {{"knowledgeBaseId", long_id}, {"displayPath", "x"}}), not_syncing);
}

TEST_F(SourceCommands, TheLedgerListsAndTotalsWhatThePageReported) {
  auto report = [&](const std::string& direction, std::int64_t bytes, const std::string& category) {
    return call("record_egress_event", {{"destination", "api.example"}, {"direction", direction}, {"byteCount", bytes},
                                        {"purpose", "Cloud AI: an answer"}, {"category", category}});
  };
  EXPECT_EQ(report("outbound", 300, "content"), "1");  // the row's id
  EXPECT_EQ(report("outbound", -40, "content"), "2");  // stored as given
  EXPECT_EQ(report("outbound", 1, "Encrypted"), error_of("unknown egress category: Encrypted"));
  const std::string direction = report("sideways", 1, "content");
  EXPECT_NE(direction.find("CHECK constraint failed"), std::string::npos) << direction;
  EXPECT_EQ(ledger_rows(), "2");

  const Json newest = Json::parse(call("list_egress_ledger", {{"limit", 1}}));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["byte_count"], -40);
  EXPECT_EQ(newest[0]["destination"], "api.example");
  EXPECT_EQ(newest[0]["category"], "content");
  EXPECT_EQ(call("list_egress_ledger", {{"limit", 0}}), "[]");

  retrieval::testing::exec(db(), "UPDATE egress_ledger SET occurred_at = '1970-01-01 00:00:02'");
  EXPECT_EQ(call("egress_summary", {{"sinceMs", 1500}, {"untilMs", 2500}}),
            R"([{"category":"content","direction":"outbound","byteCount":260,"events":2}])");
  EXPECT_EQ(call("egress_summary", {{"sinceMs", 2500}, {"untilMs", 1500}}), "[]");
}

// The gate writes a request's row before it connects and, where the request
// never went out, says so after: exactly that request's row is read and
// totalled as not sent, with why, apart from the rows whose requests left,
// also when another request alike in labels and size was recorded while it
// tried.
TEST_F(SourceCommands, ARequestThatNeverLeftIsListedAndTotalledAsNotSent) {
  auto [sender, receiver] = make_channel<egress::EgressEvent>();
  std::thread writer = egress::spawn_egress_ledger_writer(std::move(receiver), retrieval::egress_ledger_store(state_));
  const auto event = [](std::uint64_t bytes, egress::EgressDirection direction, std::uint64_t request,
                        egress::NotSent not_sent = egress::NotSent::No) {
    return egress::EgressEvent{"api.example", "Cloud AI: an answer", bytes, egress::EgressCategory::Content,
                               direction,     not_sent,              request};
  };
  using enum egress::EgressDirection;
  sender.send(event(120, Outbound, 1));  // tries to connect...
  sender.send(event(120, Outbound, 2));  // ...while another alike is recorded, and answered
  sender.send(event(900, Inbound, 2));
  sender.send(event(120, Outbound, 1, egress::NotSent::NoConnection));
  sender.send(event(80, Outbound, 3));  // reached the host, but its handshake failed
  sender.send(event(80, Outbound, 3, egress::NotSent::NoSecureConnection));
  sender.send(event(80, Outbound, 4, egress::NotSent::NoConnection));  // its row was never stored: nothing marked
  { auto gone = std::move(sender); }
  writer.join();
  EXPECT_EQ(ledger_rows(), "4");  // a mark adds no row

  const Json rows = Json::parse(call("list_egress_ledger", {{"limit", 10}}));
  ASSERT_EQ(rows.size(), 4u) << rows;
  std::vector<std::pair<std::int64_t, std::string>> seen;
  for (const auto& r : rows) seen.emplace_back(r["byte_count"].get<std::int64_t>(), r.value("not_sent", ""));
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::string>>{
                      {80, "no_secure_connection"}, {900, ""}, {120, ""}, {120, "no_connection"}}));

  EXPECT_EQ(call("egress_summary", {{"sinceMs", 0}, {"untilMs", 4'000'000'000'000LL}}),
            R"([{"category":"content","direction":"inbound","byteCount":900,"events":1},)"
            R"({"category":"content","direction":"outbound","byteCount":120,"events":1},)"
            R"({"category":"content","direction":"outbound","byteCount":200,"events":2,"notSent":true}])");
}

// The page reports its own request before fetching; when the fetch fails
// before any answer, its second report marks exactly the row the first
// answered, and adds none, as the gate's second event does.
TEST_F(SourceCommands, APageRequestWhoseFetchFailedMarksTheRowItsReportAnswered) {
  auto report = [&](std::int64_t bytes, std::optional<std::int64_t> not_sent_of = std::nullopt) {
    Json request = {{"destination", "api"}, {"direction", "outbound"}, {"byteCount", bytes},
                    {"purpose", "GET /v1/notes"}, {"category", "account"}};
    if (not_sent_of) request["notSentOf"] = *not_sent_of;
    return call("record_egress_event", request);
  };
  const std::string first = report(30);  // fails while the next, alike, goes out
  ASSERT_EQ(report(30), "2");
  EXPECT_EQ(report(30, std::stoll(first)), first);
  EXPECT_EQ(ledger_rows(), "2");
  const Json rows = Json::parse(call("list_egress_ledger", {{"limit", 10}}));
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[0].value("not_sent", ""), "");
  EXPECT_EQ(rows[1].value("not_sent", ""), "no_connection");
  EXPECT_EQ(call("egress_summary", {{"sinceMs", 0}, {"untilMs", 4'000'000'000'000LL}}),
            R"([{"category":"account","direction":"outbound","byteCount":30,"events":1},)"
            R"({"category":"account","direction":"outbound","byteCount":30,"events":1,"notSent":true}])");
}

// The page's mark reaches only an outbound row the page itself recorded and
// has not marked: a transfer the program's gate recorded, or one stored
// another way, stays sent however the page asks, and the page's own row is
// marked once.
TEST_F(SourceCommands, APageMarksOnlyItsOwnUnmarkedRowsAsNotSent) {
  auto [sender, receiver] = make_channel<egress::EgressEvent>();
  std::thread writer = egress::spawn_egress_ledger_writer(std::move(receiver), retrieval::egress_ledger_store(state_));
  sender.send(egress::EgressEvent{"api.example", "Cloud AI: an answer", 500, egress::EgressCategory::Content,
                                  egress::EgressDirection::Outbound, egress::NotSent::No, 1});
  { auto gone = std::move(sender); }
  writer.join();
  const std::string gate_row = "1";
  retrieval::testing::exec(db(), "INSERT INTO egress_ledger (destination, direction, byte_count, purpose, category) "
                                 "VALUES ('models.example', 'outbound', 70, 'GET /m', 'model')");
  const std::string stored_row = "2";
  auto report = [&](const std::string& direction, std::optional<std::string> not_sent_of = std::nullopt) {
    Json request = {{"destination", "api"}, {"direction", direction}, {"byteCount", 30},
                    {"purpose", "GET /v1/notes"}, {"category", "account"}};
    if (not_sent_of) request["notSentOf"] = std::stoll(*not_sent_of);
    return call("record_egress_event", request);
  };
  const std::string own_row = report("outbound");
  ASSERT_EQ(own_row, "3");
  const std::string own_answer = report("inbound");
  ASSERT_EQ(own_answer, "4");

  const std::string refused = error_of(retrieval::kNotAPageEgressRowText);
  for (const std::string& id : {gate_row, stored_row, own_answer, std::string("99")})
    EXPECT_EQ(report("outbound", id), refused) << "row " << id;
  EXPECT_EQ(report("outbound", own_row), own_row);
  EXPECT_EQ(report("outbound", own_row), refused);  // once only

  EXPECT_EQ(ledger_rows(), "4");
  EXPECT_EQ(retrieval::testing::scalar(db(), "SELECT group_concat(id) FROM egress_ledger WHERE not_sent != 0"), own_row);
}

// The page keeps the right to mark only its last rows: one pushed out by
// newer ones stays as it was.
TEST_F(SourceCommands, APageRowPushedOutByNewerOnesCanNoLongerBeMarked) {
  auto report = [&](std::optional<std::int64_t> not_sent_of = std::nullopt) {
    Json request = {{"destination", "api"}, {"direction", "outbound"}, {"byteCount", 30},
                    {"purpose", "GET /v1/notes"}, {"category", "account"}};
    if (not_sent_of) request["notSentOf"] = *not_sent_of;
    return call("record_egress_event", request);
  };
  const std::int64_t oldest = std::stoll(report());
  std::int64_t newest = oldest;
  for (std::size_t i = 0; i < retrieval::kFrontEndEgressRowsKept; ++i) newest = std::stoll(report());
  EXPECT_EQ(report(oldest), error_of(retrieval::kNotAPageEgressRowText));
  EXPECT_EQ(report(oldest + 1), std::to_string(oldest + 1));
  EXPECT_EQ(report(newest), std::to_string(newest));
  EXPECT_EQ(retrieval::testing::scalar(db(), "SELECT COUNT(*) FROM egress_ledger WHERE not_sent != 0"), "2");
}

// The record's page reads a page and one more row at a time, each after the
// rows of the pages before it, until a read has no more.
TEST_F(SourceCommands, EveryTransferTheTotalsCountIsReachedPageByPage) {
  constexpr int kTransfers = 117;
  constexpr int kPage = 100;
  retrieval::testing::exec(db(), "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                     std::to_string(kTransfers - 1) +
                                     ") INSERT INTO egress_ledger (destination, direction, byte_count, purpose, "
                                     "category) SELECT 'models.example', 'outbound', i, 'GET /m', 'model' FROM n");
  const Json totals = Json::parse(call("egress_summary", {{"sinceMs", 0}, {"untilMs", 4'000'000'000'000LL}}));
  std::int64_t counted = 0;
  for (const auto& t : totals) counted += t["events"].get<std::int64_t>();
  ASSERT_EQ(counted, kTransfers) << totals;

  std::vector<std::int64_t> seen;
  for (int offset = 0;; offset += kPage) {
    const Json rows = Json::parse(call("list_egress_ledger", {{"limit", kPage + 1}, {"offset", offset}}));
    ASSERT_TRUE(rows.is_array()) << rows;
    for (std::size_t i = 0; i < rows.size() && i < kPage; ++i) seen.push_back(rows[i]["byte_count"].get<std::int64_t>());
    if (rows.size() <= static_cast<std::size_t>(kPage)) break;
    ASSERT_LT(offset, kTransfers) << "the pages never end";
  }
  std::vector<std::int64_t> newest_first(kTransfers);
  for (int i = 0; i < kTransfers; ++i) newest_first[static_cast<std::size_t>(i)] = kTransfers - 1 - i;
  EXPECT_EQ(seen, newest_first);
  // Without an offset, the newest rows.
  EXPECT_EQ(Json::parse(call("list_egress_ledger", {{"limit", 1}}))[0]["byte_count"], kTransfers - 1);
}

// Each page after the first is read below the last row shown: transfers
// recorded while the user pages (a live session records all the time) come
// before the first page and never push a row shown onto the next page.
TEST_F(SourceCommands, TransfersRecordedBetweenPagesShowNoRowTwice) {
  constexpr int kPage = 100;
  auto record = [&](int from, int to) {
    retrieval::testing::exec(db(), "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                                       " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to - 1) +
                                       ") INSERT INTO egress_ledger (destination, direction, byte_count, purpose, "
                                       "category) SELECT 'api.example', 'outbound', i, 'POST /r', 'content' FROM n");
  };
  record(0, 250);
  std::vector<std::int64_t> seen;
  Json request = {{"limit", kPage + 1}};
  for (int page = 0;; ++page) {
    const Json rows = Json::parse(call("list_egress_ledger", request));
    ASSERT_TRUE(rows.is_array()) << rows;
    const std::size_t shown = std::min<std::size_t>(rows.size(), kPage);
    for (std::size_t i = 0; i < shown; ++i) seen.push_back(rows[i]["byte_count"].get<std::int64_t>());
    if (rows.size() <= static_cast<std::size_t>(kPage)) break;
    ASSERT_LT(page, 3) << "the pages never end";
    // Between two pages: three transfers more.
    record(1000 + 3 * page, 1003 + 3 * page);
    request["before"] = rows[shown - 1]["id"];
  }
  std::vector<std::int64_t> newest_first(250);
  for (int i = 0; i < 250; ++i) newest_first[static_cast<std::size_t>(i)] = 249 - i;
  EXPECT_EQ(seen, newest_first);
  // The newest page has the transfers recorded meanwhile, the totals every one.
  EXPECT_EQ(Json::parse(call("list_egress_ledger", {{"limit", 1}}))[0]["byte_count"], 1005);
  const Json totals = Json::parse(call("egress_summary", {{"sinceMs", 0}, {"untilMs", 4'000'000'000'000LL}}));
  ASSERT_EQ(totals.size(), 1u) << totals;
  EXPECT_EQ(totals[0]["events"], 256);
}

TEST_F(SourceCommands, BadArgumentsFailInTheFrameBeforeAnyLock) {
  poison(state_->local_index);  // a call that reached the lock would name it
  struct Case {
    std::string command;
    Json request;
    std::string key;
  };
  const std::string manifest = team_base().manifest;
  const Case cases[] = {
      {"index_bundle_part", {{"knowledgeBaseId", "kb"}, {"ordinal", -1}, {"partJson", "{}"}}, "ordinal"},
      {"index_bundle_part", {{"knowledgeBaseId", "kb"}, {"ordinal", 4294967296LL}, {"partJson", "{}"}}, "ordinal"},
      {"index_bundle_part", {{"knowledgeBaseId", "kb"}, {"partJson", "{}"}}, "ordinal"},
      {"index_bundle_begin", {{"knowledgeBaseId", 5}, {"manifestJson", manifest}}, "knowledgeBaseId"},
      {"index_bundle_finish", {{"knowledgeBaseId", "kb"}}, "displayPath"},
      {"index_bundle_synced_files", Json::object(), "knowledgeBaseId"},
      {"list_egress_ledger", {{"limit", -1}}, "limit"},
      {"list_egress_ledger", {{"limit", 4294967296LL}}, "limit"},
      {"list_egress_ledger", {{"limit", 1}, {"offset", -1}}, "offset"},
      {"list_egress_ledger", {{"limit", 1}, {"offset", "next"}}, "offset"},
      {"list_egress_ledger", {{"limit", 1}, {"before", "12"}}, "before"},
      {"list_egress_ledger", {{"limit", 1}, {"before", 1.5}}, "before"},
      {"egress_summary", {{"sinceMs", 9223372036854775807ULL + 1ULL}, {"untilMs", 0}}, "sinceMs"},
      {"egress_summary", {{"sinceMs", 0}, {"untilMs", "soon"}}, "untilMs"},
      {"record_egress_event",
       {{"destination", "d"}, {"direction", "outbound"}, {"byteCount", 1.5}, {"purpose", "p"}, {"category", "content"}},
       "byteCount"},
      {"record_egress_event", {{"destination", "d"}, {"direction", "outbound"}, {"byteCount", 1}, {"purpose", "p"}},
       "category"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.command, c.request);
    EXPECT_TRUE(frame_refused(answer, c.key, c.command)) << c.command << " " << c.request << ": " << answer;
  }
  EXPECT_EQ(call("index_bundle_synced_list"), error_of("local index lock poisoned"));
}

TEST_F(SourceCommands, CommandsWaitingOnTheIndexLockLeaveTheAsyncWorkersFree) {
  std::vector<std::future<std::string>> pending;
  {
    auto held = state_->local_index.lock();  // an index pass holds it
    ASSERT_TRUE(held.has_value());
    // More waiting calls than the runtime has async workers.
    for (int i = 0; i < 3; ++i) {
      pending.push_back(calls_.start(*app_, "index_bundle_synced_list"));
      pending.push_back(calls_.start(*app_, "record_egress_event",
                                     args({{"destination", "d"}, {"direction", "outbound"}, {"byteCount", 1},
                                           {"purpose", "p"}, {"category", "content"}})));
    }
    EXPECT_TRUE(testing::async_workers_free_while(runtime_, pending));
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string answer = CommandCalls::wait(pending[i]);
    if (i % 2 == 0)
      EXPECT_EQ(answer, "[]");
    else  // the row's id, in any order
      EXPECT_TRUE(answer == "1" || answer == "2" || answer == "3") << answer;
  }
  EXPECT_EQ(ledger_rows(), "3");
}

TEST_F(SourceCommands, ForgetNamesAMissingPrivateSessionsDatabase) {
  webview_shell::StateRegistry registry;
  registry.manage(state_);
  dispatch::AppHandle app{registry, runtime_};
  EXPECT_EQ(calls_.call(app, "index_bundle_forget", args({{"knowledgeBaseId", "team-kb"}})),
            error_of(dispatch::missing_state_text("db", "index_bundle_forget",
                                                  webview_shell::type_name<PrivateSessionsDb>())));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
