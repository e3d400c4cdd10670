#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "egress/ledger.hpp"
#include "egress/ledger_writer.hpp"

namespace bv::egress {
namespace {
namespace BV_UNITY_ID {

EgressEvent event(std::uint64_t bytes, EgressDirection d = EgressDirection::Outbound) {
  return EgressEvent{"model-host", "On-device AI: test", bytes, EgressCategory::Model, d};
}

struct Collector {
  std::mutex mutex;
  std::vector<EgressEvent> events;
  EgressSink sink() {
    return make_egress_sink([this](const EgressEvent& e) {
      std::lock_guard l(mutex);
      events.push_back(e);
    });
  }
  std::vector<EgressEvent> take() {
    std::lock_guard l(mutex);
    return events;
  }
};

TEST(EgressLedger, PendingEventsReachTheSinkInOrderThenEventsGoStraight) {
  EgressLedger ledger;
  for (std::uint64_t i = 1; i <= 3; ++i) ledger.record(event(i));
  EXPECT_EQ(ledger.pending_count(), 3u);
  Collector c;
  ledger.install_sink(c.sink());
  EXPECT_EQ(c.take(), (std::vector<EgressEvent>{event(1), event(2), event(3)}));
  ledger.record(event(4));
  EXPECT_EQ(c.take().back(), event(4));
  EXPECT_EQ(ledger.pending_count(), 0u);
}

TEST(EgressLedger, SecondSinkReplacesTheFirstAndAnswersNothingPending) {
  EgressLedger ledger;
  ledger.record(event(1));
  Collector first, second;
  {
    auto g = ledger.lock();
    EXPECT_EQ(ledger.set_sink(g, first.sink()).size(), 1u);
  }
  {
    auto g = ledger.lock();
    EXPECT_TRUE(ledger.set_sink(g, second.sink()).empty());
  }
  ledger.record(event(2));
  EXPECT_TRUE(first.take().empty());
  EXPECT_EQ(second.take(), std::vector<EgressEvent>{event(2)});
}

TEST(EgressLedger, SinkMayRecordWithoutDeadlock) {
  EgressLedger ledger;
  std::vector<EgressEvent> seen;
  ledger.record(event(1));
  ledger.install_sink(make_egress_sink([&](const EgressEvent& e) {
    seen.push_back(e);
    if (e.byte_count < 3) ledger.record(event(e.byte_count + 10));
  }));
  ledger.record(event(2));
  EXPECT_EQ(seen, (std::vector<EgressEvent>{event(1), event(11), event(2), event(12)}));
}

TEST(EgressLedger, EventsFromEightThreadsArriveOnceInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 2000;
  EgressLedger ledger;
  Collector c;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      // byte_count carries (thread, sequence).
      for (std::uint64_t i = 0; i < kPerThread; ++i) ledger.record(event(static_cast<std::uint64_t>(t) << 32 | i));
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  // Install while the threads are still recording, so some events are pending
  // and others arrive during the hand-over.
  ledger.install_sink(c.sink());
  for (auto& th : threads) th.join();

  const auto events = c.take();
  ASSERT_EQ(events.size(), kThreads * kPerThread);
  std::map<std::uint64_t, std::uint64_t> next;
  for (const auto& e : events) {
    const std::uint64_t thread = e.byte_count >> 32, seq = e.byte_count & 0xffffffffu;
    ASSERT_EQ(seq, next[thread]) << "thread " << thread;
    next[thread] = seq + 1;
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
}

TEST(EgressCategory, NamesAreExact) {
  const std::pair<const char*, std::optional<EgressCategory>> cases[] = {
      {"content", EgressCategory::Content}, {"account", EgressCategory::Account},
      {"model", EgressCategory::Model},     {"encrypted", EgressCategory::Encrypted},
      {"Model", std::nullopt},              {"models", std::nullopt},
      {"", std::nullopt},                   {"model ", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(egress_category_from_name(name), expected) << name;
    if (expected) {
      EXPECT_EQ(egress_category_name(*expected), name);
    }
  }
}

TEST(EgressLedgerWriter, StoresOneRowPerEventAndEndsWhenTheSinkIsGone) {
  // Each row with the row it marks (0: none) and why.
  std::vector<std::tuple<std::string, std::string, std::int64_t, std::string, std::string, std::int64_t, NotSent>> rows;
  std::thread writer;
  {
    EgressLedger ledger;
    ledger.record(EgressEvent{"model-host", "On-device AI: test", 12, EgressCategory::Model,
                              EgressDirection::Outbound, NotSent::No, 5});
    auto [tx, rx] = make_channel<EgressEvent>();
    writer = spawn_egress_ledger_writer(std::move(rx), [&](const EgressRow& r) -> Result<std::int64_t> {
      if (r.byte_count == 7) return fail("disk full");  // dropped; the writer goes on
      rows.emplace_back(r.destination, r.direction, r.byte_count, r.purpose, r.category, r.marks, r.not_sent);
      return r.marks != 0 ? r.marks : static_cast<std::int64_t>(100 + rows.size());
    });
    install_egress_ledger_sink(std::move(tx), ledger);
    ledger.record(EgressEvent{"speech-to-text provider", "live speech to text: audio", 7, EgressCategory::Content,
                              EgressDirection::Outbound, NotSent::No, 6});
    ledger.record(EgressEvent{"update-feed", "updates: check", UINT64_MAX, EgressCategory::Account,
                              EgressDirection::Inbound});
    // Request 6's row was not stored: its mark has no row to name.
    ledger.record(EgressEvent{"speech-to-text provider", "live speech to text: audio", 7, EgressCategory::Content,
                              EgressDirection::Outbound, NotSent::NoConnection, 6});
    ledger.record(EgressEvent{"model-host", "On-device AI: test", 12, EgressCategory::Model,
                              EgressDirection::Outbound, NotSent::NoSecureConnection, 5});
    // Marked once only, and a request never heard of marks nothing.
    ledger.record(EgressEvent{"model-host", "On-device AI: test", 12, EgressCategory::Model,
                              EgressDirection::Outbound, NotSent::NoConnection, 5});
    ledger.record(EgressEvent{"model-host", "On-device AI: test", 12, EgressCategory::Model,
                              EgressDirection::Outbound, NotSent::NoConnection, 9});
  }  // the ledger and with it the only sender go away
  writer.join();
  using Row = decltype(rows)::value_type;
  EXPECT_EQ(rows, (std::vector<Row>{
                      Row{"model-host", "outbound", 12, "On-device AI: test", "model", 0, NotSent::No},
                      Row{"update-feed", "inbound", INT64_MAX, "updates: check", "account", 0, NotSent::No},
                      Row{"model-host", "outbound", 12, "On-device AI: test", "model", 101, NotSent::NoSecureConnection},
                  }));
}

// Two requests alike in labels and size: the one that never left marks its
// own row, though the other's was stored after it.
TEST(EgressLedgerWriter, ARequestThatNeverLeftMarksItsOwnRow) {
  std::vector<std::pair<std::int64_t, NotSent>> marks;
  auto [tx, rx] = make_channel<EgressEvent>();
  std::int64_t next_id = 0;
  std::thread writer = spawn_egress_ledger_writer(std::move(rx), [&](const EgressRow& r) -> Result<std::int64_t> {
    if (r.marks == 0) return ++next_id;
    marks.emplace_back(r.marks, r.not_sent);
    return r.marks;
  });
  const auto event = [](std::uint64_t request, NotSent not_sent = NotSent::No) {
    return EgressEvent{"model-host", "On-device AI: test", 40, EgressCategory::Model, EgressDirection::Outbound,
                       not_sent, request};
  };
  tx.send(event(7));                          // row 1
  tx.send(event(8));                          // row 2, the same host and size
  tx.send(event(7, NotSent::NoConnection));   // the first found no connection
  { auto gone = std::move(tx); }
  writer.join();
  EXPECT_EQ(marks, (std::vector<std::pair<std::int64_t, NotSent>>{{1, NotSent::NoConnection}}));
}

// A writer whose rows are numbered from 1 and whose marks are kept.
struct MarkedRows {
  std::vector<std::pair<std::int64_t, NotSent>> marks;
  std::int64_t stored = 0;
  EgressRowStore store() {
    return [this](const EgressRow& r) -> Result<std::int64_t> {
      if (r.marks == 0) return ++stored;
      marks.emplace_back(r.marks, r.not_sent);
      return r.marks;
    };
  }
};

EgressEvent request_event(std::uint64_t request, NotSent not_sent = NotSent::No, bool settled = false) {
  return EgressEvent{"model-host", "On-device AI: test", 40, EgressCategory::Model, EgressDirection::Outbound,
                     not_sent, request, settled};
}

// Requests answered with an error status (an outbound row, then only their
// end) are forgotten at their end: a request still connecting behind more
// of them than the writer holds still marks its own row.
TEST(EgressLedgerWriter, AMarkFindsItsRowBehindRequestsAnsweredWithAnError) {
  MarkedRows rows;
  auto [tx, rx] = make_channel<EgressEvent>();
  std::thread writer = spawn_egress_ledger_writer(std::move(rx), rows.store());
  tx.send(request_event(1));  // row 1, still connecting
  for (std::uint64_t id = 2; id <= 301; ++id) {
    tx.send(request_event(id));
    tx.send(request_event(id, NotSent::No, true));  // answered 404
  }
  tx.send(request_event(1, NotSent::NoConnection));
  { auto gone = std::move(tx); }
  writer.join();
  EXPECT_EQ(rows.stored, 301);  // an end stores no row
  EXPECT_EQ(rows.marks, (std::vector<std::pair<std::int64_t, NotSent>>{{1, NotSent::NoConnection}}));
}

// Past 256 unfinished requests the oldest is forgotten first: its mark then
// marks nothing, never another row, and the next oldest still marks its own.
TEST(EgressLedgerWriter, The257thUnfinishedRequestForgetsTheOldest) {
  MarkedRows rows;
  auto [tx, rx] = make_channel<EgressEvent>();
  std::thread writer = spawn_egress_ledger_writer(std::move(rx), rows.store());
  for (std::uint64_t id = 1; id <= 257; ++id) tx.send(request_event(id + 1000));  // rows 1..257
  tx.send(request_event(1001, NotSent::NoConnection));  // forgotten
  tx.send(request_event(1002, NotSent::NoSecureConnection));
  tx.send(request_event(1257, NotSent::NoConnection));
  { auto gone = std::move(tx); }
  writer.join();
  EXPECT_EQ(rows.marks, (std::vector<std::pair<std::int64_t, NotSent>>{{2, NotSent::NoSecureConnection},
                                                                       {257, NotSent::NoConnection}}));
}

TEST(EgressLedgerWriter, SinkIgnoresAWriterThatHasEnded) {
  EgressLedger ledger;
  auto [tx, rx] = make_channel<EgressEvent>();
  install_egress_ledger_sink(std::move(tx), ledger);
  { auto gone = std::move(rx); }
  ledger.record(event(1));  // must neither fail nor queue
  EXPECT_EQ(ledger.pending_count(), 0u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::egress
