#pragma once

// AsyncCondition: how a task waits for a condition that other tasks or threads make true (a
// task ended, a queue emptied), without looking again every few milliseconds.

#include <functional>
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
  // Suspends until the next notify_all() (true) or a stop of the waiting task (false), unless
  // `ready` already holds.
  Awaitable<bool> wait_once(const std::function<bool()>& ready);

  std::mutex mutex_;
  std::vector<Waker*> waiters_;  // guarded by mutex_; each lives in its waiting frame
};

}  // namespace zv
