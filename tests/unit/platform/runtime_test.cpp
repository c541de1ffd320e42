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
  EXPECT_FALSE(tx.push(1));
  EXPECT_TRUE(m->try_lock().has_value());
}

}  // namespace
}  // namespace zv
