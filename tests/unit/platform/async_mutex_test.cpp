#include "platform/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "platform/timeout.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

Awaitable<void> critical(AsyncMutex* m, std::atomic<int>* inside, std::atomic<int>* max_inside,
                         Channel<int>::Sender done) {
  for (int i = 0; i < 50; ++i) {
    auto guard = co_await m->lock();
    int now = ++*inside;
    int seen = max_inside->load();
    while (now > seen && !max_inside->compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for(0ms);  // hold the lock across a suspension
    --*inside;
  }
  done.push(1);
}

Awaitable<void> run_critical(Executor ex, AsyncMutex* m, std::atomic<int>* in,
                             std::atomic<int>* mx) {
  auto [tx, rx] = Channel<int>::create(ex);
  for (int i = 0; i < 3; ++i) spawn(ex, critical(m, in, mx, tx));
  tx.reset();
  int finished = 0;
  while (co_await rx.recv()) ++finished;
  EXPECT_EQ(finished, 3);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensions) {
  Runtime rt;
  AsyncMutex m(rt.executor());
  std::atomic<int> inside{0}, max_inside{0};
  rt.block_on(run_critical(rt.executor(), &m, &inside, &max_inside));
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_TRUE(m.try_lock().has_value());
}

Awaitable<void> lock_and_hold(AsyncMutex* m, std::promise<void>* locked) {
  auto guard = co_await m->lock();
  locked->set_value();
  co_await sleep_for(std::chrono::hours(1));
}

TEST(AsyncMutex, AStoppedWaiterLeavesTheQueueAndTheLockPassesOn) {
  Runtime rt;
  AsyncMutex m(rt.executor());
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  std::promise<void> a_locked, b_locked;
  auto a_future = a_locked.get_future();
  auto b_future = b_locked.get_future();
  TaskHandle a = spawn(rt.executor(), lock_and_hold(&m, &a_locked), "a");
  TaskHandle b = spawn(rt.executor(), lock_and_hold(&m, &b_locked), "b");
  a.stop();  // gives up its place in the queue
  ASSERT_TRUE(a.join(std::chrono::seconds(5)));
  held->unlock();
  ASSERT_EQ(b_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(a_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  b.stop();
  EXPECT_TRUE(b.join(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zv
