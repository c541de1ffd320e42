#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async_mutex.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "platform/timeout.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

Awaitable<void> produce(Channel<int>::Sender tx, int base, int count) {
  for (int i = 0; i < count; ++i) tx.push(base + i);
  co_return;
}

Awaitable<std::vector<int>> drain(Channel<int>::Receiver rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(Channel, KeepsEachSendersOrderAndEndsWhenEverySenderIsGone) {
  Runtime rt;
  auto [tx, rx] = Channel<int>::create(rt.executor());
  spawn(rt.executor(), produce(tx, 0, 1000));
  spawn(rt.executor(), produce(tx, 10000, 1000));
  tx.reset();  // only the two producers hold senders now
  auto got = rt.block_on(drain(std::move(rx)));
  ASSERT_EQ(got.size(), 2000u);
  int last_a = -1, last_b = 9999;
  for (int v : got) {
    int& last = v < 10000 ? last_a : last_b;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  Runtime rt;
  auto [tx, rx] = Channel<int>::create(rt.executor());
  EXPECT_TRUE(tx.push(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push(2));
  EXPECT_TRUE(tx.is_closed());
}

Awaitable<void> receive_one(Channel<int>::Receiver* rx, std::promise<std::optional<int>>* out) {
  out->set_value(co_await rx->recv());
}

// A receiver stopped while it waits must leave the channel fully usable: the next wait is
// woken by the next send.
TEST(Channel, AStoppedWaitLeavesTheChannelUsable) {
  Runtime rt;
  auto [tx, rx] = Channel<int>::create(rt.executor());
  std::promise<std::optional<int>> first;
  auto first_done = first.get_future();
  TaskHandle waiting = spawn(rt.executor(), receive_one(&rx, &first), "first");
  waiting.stop();
  // The stopped task never delivers; it ends with its cancellation (one receiver at a time).
  ASSERT_TRUE(waiting.join(std::chrono::seconds(5)));
  EXPECT_EQ(first_done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::promise<std::optional<int>> second;
  auto second_done = second.get_future();
  spawn(rt.executor(), receive_one(&rx, &second), "second");
  EXPECT_TRUE(tx.push(5));
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second_done.get(), std::optional<int>(5));
}

Awaitable<void> send_counted(Channel<int>::Sender tx, int count, std::atomic<int>* sent) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send(i)) co_return;
    sent->fetch_add(1);
  }
}

Awaitable<std::vector<int>> drain_checking(Channel<int>::Receiver rx, std::size_t capacity,
                                           const std::atomic<int>* sent, bool* held_back) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) {
    got.push_back(*v);
    // Whatever the threads do, the sender is never more than the capacity ahead.
    if (static_cast<std::size_t>(sent->load()) > got.size() + capacity) *held_back = false;
  }
  co_return got;
}

// A sender faster than its receiver is held at the capacity, loses nothing, and keeps its order.
TEST(Channel, ABoundedChannelHoldsItsSenderBackAtItsCapacity) {
  Runtime rt;
  constexpr std::size_t kCapacity = 4;
  auto [tx, rx] = Channel<int>::create(rt.executor(), kCapacity);
  std::atomic<int> sent{0};
  spawn(rt.executor(), send_counted(std::move(tx), 5000, &sent), "sender");
  bool held_back = true;
  auto got = rt.block_on(drain_checking(std::move(rx), kCapacity, &sent, &held_back));
  EXPECT_TRUE(held_back);
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

Awaitable<void> send_one(Channel<int>::Sender tx, int value, std::promise<bool>* out) {
  out->set_value(co_await tx.send(value));
}

Awaitable<void> wait_room(Channel<int>::Room room, std::promise<bool>* out) {
  out->set_value(co_await room.wait());
}

// push() passes the capacity (for what must not wait); a sender and a room waiting on a full
// channel are let go with false when the receiver goes, and with true when a value is taken.
TEST(Channel, WaitersOnAFullChannelGoOnWhenThereIsRoomOrNoReceiver) {
  Runtime rt;
  auto [tx, rx] = Channel<int>::create(rt.executor(), 1);
  EXPECT_TRUE(tx.push(1));
  EXPECT_TRUE(tx.push(2));  // past the capacity
  std::promise<bool> sent, roomy;
  auto sent_done = sent.get_future();
  auto roomy_done = roomy.get_future();
  spawn(rt.executor(), send_one(tx, 3, &sent), "sender");
  spawn(rt.executor(), wait_room(tx.room(), &roomy), "room");
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  // Still full: 2 is queued.
  EXPECT_EQ(sent_done.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  ASSERT_EQ(sent_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sent_done.get());
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(3));
  ASSERT_EQ(roomy_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(roomy_done.get());

  EXPECT_TRUE(tx.push(4));
  std::promise<bool> refused, no_room;
  auto refused_done = refused.get_future();
  auto no_room_done = no_room.get_future();
  spawn(rt.executor(), send_one(tx, 5, &refused), "refused");
  spawn(rt.executor(), wait_room(tx.room(), &no_room), "no room");
  { auto gone = std::move(rx); }
  ASSERT_EQ(refused_done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(refused_done.get());
  ASSERT_EQ(no_room_done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(no_room_done.get());
}

// A sender stopped while it waits for room sends nothing and leaves the channel usable.
TEST(Channel, AStoppedSenderLeavesTheChannelUsable) {
  Runtime rt;
  auto [tx, rx] = Channel<int>::create(rt.executor(), 1);
  EXPECT_TRUE(tx.push(1));
  std::promise<bool> stopped;
  TaskHandle waiting = spawn(rt.executor(), send_one(tx, 2, &stopped), "stopped");
  waiting.stop();
  ASSERT_TRUE(waiting.join(5s));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  std::promise<bool> next;
  auto next_done = next.get_future();
  spawn(rt.executor(), send_one(tx, 3, &next), "next");
  ASSERT_EQ(next_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next_done.get());
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(3));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace zv
