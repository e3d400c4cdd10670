#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

TEST(Channel, DisconnectOnlyAfterAllSendersGoneAndQueueDrained) {
  auto [tx, rx] = bv::make_channel<int>();
  {
    bv::Sender<int> tx2 = tx;
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx2.send(2).has_value());
    { auto drop = std::move(tx); }
    // One sender is still alive: an empty queue is "empty", not "disconnected".
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), bv::RecvError::Empty);
    ASSERT_TRUE(tx2.send(3).has_value());
  }
  // All senders gone, but 3 is still queued.
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), bv::RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), bv::RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), bv::RecvError::Disconnected);
}

TEST(Channel, RecvTimeoutTimesOutWhileSendersLive) {
  auto [tx, rx] = bv::make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(2ms).error(), bv::RecvError::Timeout);
  ASSERT_TRUE(tx.send(9).has_value());
  EXPECT_EQ(rx.recv_timeout(2ms).value(), 9);
}

TEST(Channel, BlockingRecvWakesOnLastSenderDrop) {
  auto [tx, rx] = bv::make_channel<int>();
  std::thread t([s = std::move(tx)]() mutable {
    (void)s.send(5);
    auto drop = std::move(s);
  });
  EXPECT_EQ(rx.recv().value(), 5);
  EXPECT_EQ(rx.recv().error(), bv::RecvError::Disconnected);
  t.join();
}

TEST(Channel, ManyProducersDeliverEverything) {
  auto [tx, rx] = bv::make_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([s = tx, p] {
      for (int i = 0; i < 1000; ++i) (void)s.send(p * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}

TEST(Channel, SendFailsAndReturnsValueWhenReceiverGone) {
  auto pair = bv::make_channel<std::string>();
  bv::Sender<std::string> tx = std::move(pair.first);
  { auto rx = std::move(pair.second); }
  auto r = tx.send("lost?");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "lost?");
  EXPECT_FALSE(tx.receiver_alive());
}

}  // namespace BV_UNITY_ID
}  // namespace
