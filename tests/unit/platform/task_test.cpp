#include "platform/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/async_mutex.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/timeout.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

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
