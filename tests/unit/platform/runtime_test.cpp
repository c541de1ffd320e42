#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async_mutex.h"
#include "platform/channel.h"
#include "platform/process.h"
#include "platform/task.h"
#include "platform/timeout.h"
#include "tests/support/temp_dir.h"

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

// Runs `rt.shutdown()` on a thread of its own; nullopt when it has not returned in `limit`.
std::optional<bool> shutdown_within(Runtime& rt, std::chrono::seconds limit) {
  auto ended = std::async(std::launch::async, [&rt] { return rt.shutdown(); });
  if (ended.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

// A helper program that hangs holds a blocking thread only until the shutdown's grace has
// passed: the program is killed, the job that waited for it ends, and the pools are joined.
TEST(Runtime, ShutdownEndsHelperProgramsThatOutlastItsGrace) {
  const testing::TempDir dir("zv-runtime");
  const std::string started = (dir.path() / "started").string();
  Runtime::Options o;
  o.shutdown_grace = 200ms;
  Runtime rt(o);
  std::promise<Result<ProcessOutput>> outcome;
  asio::post(rt.blocking_pool(), [&] {
    RunOptions limit;
    limit.timeout = 10min;
    outcome.set_value(run_process("sh", {"-c", ": > \"$0\"; exec sleep 600", started}, limit));
  });
  const auto deadline = Clock::now() + 10s;
  while (!std::filesystem::exists(started) && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(std::filesystem::exists(started));

  const auto joined = shutdown_within(rt, 30s);
  ASSERT_TRUE(joined.has_value()) << "shutdown hung";
  EXPECT_TRUE(*joined);
  auto r = outcome.get_future().get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, -1);  // ended by the signal, long before its own limit
}

// A job stuck in something that is not a helper program is left behind: the exit goes on.
TEST(Runtime, AJobStuckPastTheGraceIsAbandonedAtShutdown) {
  Runtime::Options o;
  o.shutdown_grace = 50ms;
  Runtime rt(o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  asio::post(rt.blocking_pool(), [released, &running] {
    running.set_value();
    released.wait();
  });
  running.get_future().wait();
  // The heartbeat's lane is not behind the stuck job.
  std::promise<int> sampled;
  asio::post(rt.sampling_lane(), [&] { sampled.set_value(1); });
  ASSERT_EQ(sampled.get_future().wait_for(10s), std::future_status::ready);

  const auto joined = shutdown_within(rt, 30s);
  ASSERT_TRUE(joined.has_value()) << "shutdown hung";
  EXPECT_FALSE(*joined);
  release.set_value();  // the abandoned thread ends on its own
}

}  // namespace
}  // namespace zv
