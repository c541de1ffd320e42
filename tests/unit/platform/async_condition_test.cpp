#include "platform/async_condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "platform/task.h"
#include "platform/timeout.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

Awaitable<void> wait_for_flag(AsyncCondition* n, std::atomic<bool>* flag, Clock::duration limit,
                              std::promise<bool>* out) {
  std::function<bool()> ready = [flag] { return flag->load(); };
  auto waiting = n->wait_until(std::move(ready), Clock::now() + limit);
  out->set_value(co_await std::move(waiting));
}

// Every waiter is woken by the one notification that follows the change, from a thread outside
// the runtime, however many wait; none of them looks again on its own (the limit is far off).
TEST(AsyncCondition, OneNotificationAfterTheChangeWakesEveryWaiter) {
  Runtime rt;
  AsyncCondition n;
  std::atomic<bool> flag{false};
  std::vector<std::promise<bool>> outs(5);
  std::vector<std::future<bool>> done;
  for (auto& o : outs) {
    done.push_back(o.get_future());
    spawn(rt.executor(), wait_for_flag(&n, &flag, 1h, &o));
  }
  // A notification with the condition still false wakes them only to wait again.
  n.notify_all();
  for (auto& d : done) EXPECT_EQ(d.wait_for(50ms), std::future_status::timeout);
  std::thread([&] {
    flag = true;
    n.notify_all();
  }).join();
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(d.get());
  }
}

TEST(AsyncCondition, EndsFalseAtTheDeadlineAndTrueAtOnceWhenAlreadyTrue) {
  Runtime rt;
  AsyncCondition n;
  std::atomic<bool> flag{false};
  std::promise<bool> late;
  auto late_done = late.get_future();
  const auto start = Clock::now();
  spawn(rt.executor(), wait_for_flag(&n, &flag, 100ms, &late));
  ASSERT_EQ(late_done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late_done.get());
  EXPECT_GE(Clock::now() - start, 100ms);

  flag = true;  // nobody notifies: the first look sees it
  std::promise<bool> now;
  auto now_done = now.get_future();
  spawn(rt.executor(), wait_for_flag(&n, &flag, 1h, &now));
  ASSERT_EQ(now_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(now_done.get());
}

// A stopped waiter leaves at once and the condition keeps serving the others.
TEST(AsyncCondition, AStoppedWaiterLeavesAndTheOthersAreStillWoken) {
  Runtime rt;
  AsyncCondition n;
  std::atomic<bool> flag{false};
  std::promise<bool> stopped, kept;
  auto stopped_done = stopped.get_future();
  auto kept_done = kept.get_future();
  TaskHandle a = spawn(rt.executor(), wait_for_flag(&n, &flag, 1h, &stopped));
  spawn(rt.executor(), wait_for_flag(&n, &flag, 1h, &kept));
  a.stop();
  ASSERT_TRUE(a.join(5000ms));
  ASSERT_EQ(stopped_done.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(stopped_done.get());  // it left without its condition
  flag = true;
  n.notify_all();
  ASSERT_EQ(kept_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(kept_done.get());
}

Awaitable<void> wait_for_end(TaskHandle task, Clock::duration limit, std::promise<bool>* out) {
  out->set_value(co_await task.ended(Clock::now() + limit));
}

Awaitable<void> park() { co_await sleep_for(1h); }

TEST(TaskHandleEnded, TellsWhenTheTaskEndsOrTheLimitPasses) {
  Runtime rt;
  TaskHandle parked = spawn(rt.executor(), park(), "parked");
  std::promise<bool> short_wait, long_wait, empty_wait;
  auto short_done = short_wait.get_future();
  auto long_done = long_wait.get_future();
  auto empty_done = empty_wait.get_future();
  spawn(rt.executor(), wait_for_end(parked, 50ms, &short_wait));
  ASSERT_EQ(short_done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(short_done.get());

  spawn(rt.executor(), wait_for_end(parked, 1h, &long_wait));
  parked.stop();
  ASSERT_EQ(long_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(long_done.get());

  spawn(rt.executor(), wait_for_end(TaskHandle(), 1h, &empty_wait));
  ASSERT_EQ(empty_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(empty_done.get());
}

}  // namespace
}  // namespace zv
