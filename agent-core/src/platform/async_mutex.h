#pragma once

// AsyncMutex: a lock that may be held across co_await.

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "platform/detail/waker.h"
#include "platform/runtime.h"

namespace zv {

// A mutex that may be held across co_await. Waiters are served first come, first served; a
// waiter whose task is stopped leaves the queue (the stop ends its wait with operation_aborted).
class AsyncMutex {
 public:
  explicit AsyncMutex(const Executor&) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Awaitable<Guard> lock() {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      entry.waker.arm();
      entry.queued = true;
      waiters_.push_back(&entry);
    }
    // However the wait ends without a guard (stopped, or the frame destroyed), the entry leaves
    // the queue, and a lock granted to it meanwhile passes on to the next waiter.
    struct Leave {
      AsyncMutex* m;
      Entry* e;
      bool claimed = false;
      ~Leave() {
        if (claimed) return;
        Waker::Delivery wakeup;
        std::lock_guard lock(m->mutex_);
        if (e->queued) {
          std::erase(m->waiters_, e);
          e->queued = false;
        } else if (e->granted) {
          m->pass_on(wakeup);
        }
      }
    } leave{this, &entry};
    co_await entry.waker.wait(mutex_);
    {
      std::lock_guard lock(mutex_);
      // A granted lock is ours even when the task was stopped at the same moment: the guard
      // releases it as the stop unwinds the task.
      leave.claimed = entry.granted;
    }
    if (leave.claimed) co_return Guard(this);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  struct Entry {
    Waker waker;
    bool queued = false;
    bool granted = false;
  };

  void unlock() {
    Waker::Delivery wakeup;
    std::lock_guard lock(mutex_);
    pass_on(wakeup);
  }

  // Under `mutex_`: the lock goes to the first waiter, or is free when there is none.
  void pass_on(Waker::Delivery& wakeup) {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Entry* next = waiters_.front();
    waiters_.pop_front();
    next->queued = false;
    next->granted = true;  // ownership passes directly; locked_ stays true
    next->waker.wake(wakeup);
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Entry*> waiters_;
};

}  // namespace zv
