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

}  // namespace
}  // namespace zv
