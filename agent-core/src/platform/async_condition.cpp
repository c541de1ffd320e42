#include "platform/async_condition.h"

#include <algorithm>
#include <list>

#include "platform/timeout.h"

namespace zv {

void AsyncCondition::notify_all() {
  // Declared before the lock: each wake-up is delivered once the lock is released.
  std::list<Waker::Delivery> wakeups;
  std::lock_guard lock(waiters_->mutex);
  for (Waker* w : waiters_->list) w->wake(wakeups.emplace_back());
  waiters_->list.clear();
}

Awaitable<bool> AsyncCondition::wait_once(std::shared_ptr<Waiters> waiters,
                                          const std::function<bool()>& ready) {
  Waker waker;
  {
    std::lock_guard lock(waiters->mutex);
    if (ready()) co_return true;
    waker.arm();
    waiters->list.push_back(&waker);
  }
  // Forget the wait however it ends (woken, stopped, or the frame destroyed).
  struct Forget {
    Waiters* waiters;
    Waker* w;
    ~Forget() {
      std::lock_guard lock(waiters->mutex);
      std::erase(waiters->list, w);
      w->disarm();
    }
  } forget{waiters.get(), &waker};
  co_return co_await waker.wait(waiters->mutex);
}

Awaitable<bool> AsyncCondition::wait_until(std::function<bool()> ready, Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(waiters_->mutex);
      if (ready()) co_return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    auto once = wait_once(waiters_, ready);
    auto woke = co_await with_timeout(std::move(once), deadline - now);
    if (woke && !*woke) {
      // The waiting task was stopped.
      std::lock_guard lock(waiters_->mutex);
      co_return ready();
    }
  }
}

}  // namespace zv
