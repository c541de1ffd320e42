#pragma once

// AsyncCondition: how a task waits for a condition that other tasks or threads make true (a
// task ended, a queue emptied), without looking again every few milliseconds.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/detail/waker.h"
#include "platform/runtime.h"

namespace zv {

// Wakes every task that waits on it whenever notify_all() is called, from any thread. A waiter
// names the condition it waits for; the contract that makes no wake-up lost: whoever makes the
// condition true does so first and calls notify_all() afterwards.
class AsyncCondition {
 public:
  AsyncCondition() = default;
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  void notify_all();

  // Waits until `ready()` holds (true), or `deadline` has passed or the waiting task was
  // stopped (false, after one last look at `ready`). `ready` is called on the waiting task,
  // under this condition's lock: it must not call back into it.
  Awaitable<bool> wait_until(std::function<bool()> ready, Clock::time_point deadline);

 private:
  // The waiters, shared with each waiting frame: a frame that the runtime destroys at its
  // shutdown forgets its wait even when the condition has gone first.
  struct Waiters {
    std::mutex mutex;
    std::vector<Waker*> list;  // guarded by mutex; each lives in its waiting frame
  };

  // Suspends until the next notify_all() (true) or a stop of the waiting task (false), unless
  // `ready` already holds.
  static Awaitable<bool> wait_once(std::shared_ptr<Waiters> waiters,
                                   const std::function<bool()>& ready);

  const std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

}  // namespace zv
