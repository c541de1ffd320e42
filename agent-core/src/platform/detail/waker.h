#pragma once

// The wake-up that Channel and AsyncMutex wait on. Included only by the platform's own headers.

#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/runtime.h"

namespace zv {

namespace detail {
class WaitRegistry;
}

// One suspended coroutine waiting to be woken from any thread. The waiting coroutine's
// completion handler is kept here and deferred to the coroutine's own executor by whichever
// comes first: wake(), or a stop of the waiting task. A handler still kept when its I/O context
// shuts down is destroyed then, with the coroutine, like any pending operation's. Every member
// but wait() is used under the owner's mutex.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // Nothing can be kept by then: a kept handler owns the frame that owns the waker.
  ~Waker() = default;

  // Prepares a wait: a wake() from now on is not lost, even one that comes before wait().
  void arm() {
    armed_ = true;
    woken_ = false;
  }
  class Delivery;
  // Wakes the armed waiter, once; callable from any thread. The wake-up is handed to `out`,
  // which delivers it when destroyed: declared before the owner's lock, after the lock is
  // released. Delivering under the lock could destroy the waiting coroutine right there (a
  // strand that has shut down destroys what is posted to it), and its frame takes that lock.
  void wake(Delivery& out);
  void disarm() {
    armed_ = false;
    woken_ = false;
    registry_ = nullptr;
  }

  // Suspends the calling coroutine until the armed wait is woken (true) or its task is stopped
  // (false). Called without the owner's mutex, which is `mutex`, right after arm().
  Awaitable<bool> wait(std::mutex& mutex) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, &mutex](auto handler) {
          Executor ex = asio::get_associated_executor(handler);
          suspend(mutex, Kept{Handler(std::move(handler)), std::move(ex), {}});
        },
        asio::use_awaitable);
  }

  using Handler = asio::any_completion_handler<void(bool)>;

 private:
  friend class detail::WaitRegistry;

  // A waiting coroutine: its handler, its executor and the cancellation slot it listens on.
  struct Kept {
    Handler handler;
    Executor executor;
    asio::cancellation_slot slot;
  };

 public:
  // A wake-up taken under the owner's lock, delivered by the destructor.
  class Delivery {
   public:
    Delivery() = default;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery();

   private:
    friend class Waker;
    // Only ever emplaced: Boost 1.81's move assignment of a type-erased handler wraps the
    // handler in itself without end.
    std::optional<Kept> waiter_;
    bool woken_ = false;
  };

 private:
  void suspend(std::mutex& mutex, Kept waiter);
  void stop(std::mutex& mutex);
  // Under the owner's mutex: moves the waiting coroutine, if still kept, into `out`.
  void take(Delivery& out, bool woken);

  // Guarded by the owner's mutex.
  bool armed_ = false;
  bool woken_ = false;
  detail::WaitRegistry* registry_ = nullptr;  // of the waiting coroutine's context
  // Guarded by the registry's lock: the waiting coroutine while it is kept, and the links of
  // the registry's list.
  // An optional so that it is only ever move-constructed (see Delivery).
  std::optional<Kept> waiter_;
  Waker* prev_ = nullptr;
  Waker* next_ = nullptr;
};

}  // namespace zv
