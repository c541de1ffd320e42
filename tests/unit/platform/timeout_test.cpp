#include "platform/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async_mutex.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/task.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

Awaitable<int> slow_value(std::atomic<bool>* cancelled) {
  bool normal = co_await sleep_for(1h);
  if (!normal) *cancelled = true;
  co_return 1;
}
Awaitable<int> quick_value() { co_return 42; }

Awaitable<std::pair<std::optional<int>, std::optional<int>>> race_both(std::atomic<bool>* c) {
  auto slow = slow_value(c);
  auto a = co_await with_timeout(std::move(slow), 20ms);
  auto quick = quick_value();
  auto b = co_await with_timeout(std::move(quick), 10s);
  co_return std::make_pair(a, b);
}

TEST(WithTimeout, TheLimitWinsAndCancelsTheOperationOrTheOperationWins) {
  Runtime rt;
  std::atomic<bool> cancelled{false};
  auto [a, b] = rt.block_on(race_both(&cancelled));
  EXPECT_FALSE(a.has_value());
  EXPECT_TRUE(cancelled.load());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, 42);
}

Awaitable<void> guarded_slow_value(std::atomic<bool>* cancelled,
                                   std::promise<std::optional<int>>* out) {
  auto slow = slow_value(cancelled);
  out->set_value(co_await with_timeout(std::move(slow), 1h));
}

TEST(WithTimeout, StoppingTheCallerCancelsTheOperation) {
  Runtime rt;
  std::atomic<bool> cancelled{false};
  std::promise<std::optional<int>> out;
  auto fut = out.get_future();
  TaskHandle h = spawn(rt.executor(), guarded_slow_value(&cancelled, &out), "guarded");
  std::thread([h] { h.stop(); }).join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(fut.get(), std::optional<int>(1));  // the operation's own answer: no limit passed
}

Awaitable<int> throws_once_cancelled() {
  (void)co_await sleep_for(1h);   // ended by the limit
  (void)co_await sleep_for(1ms);  // a cancelled coroutine throws at its next wait
  co_return 7;
}

Awaitable<std::optional<int>> limit_throwing_operation() {
  auto op = throws_once_cancelled();
  co_return co_await with_timeout(std::move(op), 20ms);
}

TEST(WithTimeout, AnOperationThatThrowsOnceCancelledStillEndsInTheLimit) {
  Runtime rt;
  std::optional<int> got{0};
  EXPECT_NO_THROW(got = rt.block_on(limit_throwing_operation()));
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace zv
