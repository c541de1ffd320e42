#include "platform/async_condition.h"

#include <algorithm>
#include <list>

#include "platform/timeout.h"

namespace zv {

void AsyncCondition::notify_all() {
  // Declared before the lock: each wake-up is delivered once the lock is released.
  std::list<Waker::Delivery> wakeups;
  std::lock_guard lock(mutex_);
  for (Waker* w : waiters_) w->wake(wakeups.emplace_back());
  waiters_.clear();
}

Awaitable<bool> AsyncCondition::wait_once(const std::function<bool()>& ready) {
  Waker waker;
  {
    std::lock_guard lock(mutex_);
    if (ready()) co_return true;
    waker.arm();
    waiters_.push_back(&waker);
  }
  // Forget the wait however it ends (woken, stopped, or the frame destroyed).
  struct Forget {
    AsyncCondition* n;
    Waker* w;
    ~Forget() {
      std::lock_guard lock(n->mutex_);
      std::erase(n->waiters_, w);
      w->disarm();
    }
  } forget{this, &waker};
  co_return co_await waker.wait(mutex_);
}

Awaitable<bool> AsyncCondition::wait_until(std::function<bool()> ready, Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready()) co_return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    auto once = wait_once(ready);
    auto woke = co_await with_timeout(std::move(once), deadline - now);
    if (woke && !*woke) {
      // The waiting task was stopped.
      std::lock_guard lock(mutex_);
      co_return ready();
    }
  }
}

}  // namespace zv
