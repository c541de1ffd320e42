#include "platform/async_mutex.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "platform/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;

Awaitable<void> produce(Channel<int>::Sender tx, int base, int count) {
  for (int i = 0; i < count; ++i) tx.send(base + i);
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
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
}

Awaitable<void> wait_long(std::promise<bool>* woke_normally) {
  bool normal = co_await sleep_for(1h);
  woke_normally->set_value(normal);
}

TEST(TaskHandle, StopFromAnotherThreadEndsTheAwaitedOperation) {
  Runtime rt;
  std::promise<bool> woke;
  auto fut = woke.get_future();
  TaskHandle h = spawn(rt.executor(), wait_long(&woke), "sleeper");
  std::thread([h] { h.stop(); }).join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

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
  done.send(1);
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

Awaitable<bool> blocking_resumes_on_strand(asio::thread_pool* pool) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  int v = co_await run_blocking(*pool, [] { return 7; });
  co_return v == 7 && strand != nullptr && strand->running_in_this_thread();
}

TEST(RunBlocking, ResumesTheCallerOnItsOwnStrand) {
  Runtime rt;
  EXPECT_TRUE(rt.block_on(blocking_resumes_on_strand(&rt.blocking_pool())));
}

// A task's strand comes from the I/O context behind whatever executor it is spawned from, and
// is a new strand each time (two spawned tasks run concurrently).
TEST(Spawn, StrandsComeFromTheContextBehindAnyExecutorOfIt) {
  Runtime rt;
  const Executor io_ex = rt.io().get_executor();
  const Executor tracked =
      asio::prefer(rt.io().get_executor(), asio::execution::outstanding_work.tracked);
  const Executor strand_ex = asio::make_strand(rt.io().get_executor());
  const Executor erased_strand_ex = asio::strand<Executor>(rt.executor());
  for (const Executor& ex : {rt.executor(), io_ex, tracked, strand_ex, erased_strand_ex}) {
    Strand a = make_strand_for(ex);
    Strand b = make_strand_for(ex);
    EXPECT_EQ(&asio::query(a, asio::execution::context), &rt.io());
    EXPECT_NE(a, b);
    std::promise<bool> ran;
    spawn(ex, [](Strand s, std::promise<bool>* p) -> Awaitable<void> {
      auto here = (co_await asio::this_coro::executor).target<Strand>();
      p->set_value(here != nullptr && here->running_in_this_thread() && s != *here);
    }(a, &ran));
    auto done = ran.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  EXPECT_THROW(make_strand_for(rt.blocking_pool().get_executor()), std::logic_error);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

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
  EXPECT_TRUE(tx.send(5));
  ASSERT_EQ(second_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second_done.get(), std::optional<int>(5));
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

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FrameGone {
  std::atomic<bool>* gone;
  ~FrameGone() { gone->store(true); }
};

// Each waiter reports when it is about to wait; the rest of that step (up to its suspension)
// runs before its thread can end.
Awaitable<void> wait_for_value(Channel<int>::Receiver rx, std::atomic<bool>* gone,
                               std::promise<void>* waiting) {
  FrameGone mark{gone};
  waiting->set_value();
  co_await rx.recv();
}

Awaitable<void> wait_for_lock(AsyncMutex* m, std::atomic<bool>* gone, std::promise<void>* waiting) {
  FrameGone mark{gone};
  waiting->set_value();
  auto guard = co_await m->lock();
}

// Coroutines still waiting on a channel or a lock when their runtime ends are destroyed with
// it, like those waiting on any other operation; a sender that outlives them sees the channel
// closed, and a lock handed to a waiter that never ran again is free once more.
TEST(Runtime, WaitersStillWaitingAtTheEndAreDestroyedWithIt) {
  std::atomic<bool> receiver_gone{false};
  std::atomic<bool> first_locker_gone{false};
  std::atomic<bool> second_locker_gone{false};
  Channel<int>::Sender tx;
  std::unique_ptr<AsyncMutex> m;  // outlives the runtime, as the waiters' frames need
  {
    Runtime rt;
    m = std::make_unique<AsyncMutex>(rt.executor());
    auto held = m->try_lock();
    ASSERT_TRUE(held.has_value());
    auto [sender, rx] = Channel<int>::create(rt.executor());
    tx = sender;
    std::promise<void> receiving, first_locking, second_locking;
    auto receiver_waits = receiving.get_future();
    auto first_waits = first_locking.get_future();
    auto second_waits = second_locking.get_future();
    spawn(rt.executor(), wait_for_value(std::move(rx), &receiver_gone, &receiving), "receiver");
    spawn(rt.executor(), wait_for_lock(m.get(), &first_locker_gone, &first_locking), "first");
    ASSERT_EQ(first_waits.wait_for(5s), std::future_status::ready);
    spawn(rt.executor(), wait_for_lock(m.get(), &second_locker_gone, &second_locking), "second");
    ASSERT_EQ(receiver_waits.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second_waits.wait_for(5s), std::future_status::ready);
    rt.shutdown();
    // Granted to the first waiter, whose wake-up can no longer run.
    held->unlock();
    EXPECT_FALSE(receiver_gone.load());
    EXPECT_FALSE(first_locker_gone.load());
    EXPECT_FALSE(second_locker_gone.load());
  }
  EXPECT_TRUE(receiver_gone.load());
  EXPECT_TRUE(first_locker_gone.load());
  EXPECT_TRUE(second_locker_gone.load());
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(m->try_lock().has_value());
}

}  // namespace
}  // namespace zv
