#include "platform/detail/waker.h"

#include <cassert>
#include <vector>

#include <boost/asio/defer.hpp>

namespace zv {

namespace detail {

// The handlers of the coroutines that wait on a Waker, per I/O context. When the context shuts
// down, the handlers still kept are destroyed, and with them the waiting coroutines' frames, as
// the context does with the handlers of its own pending operations; otherwise such a frame and
// all it holds would never be freed.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;  // NOLINT: the name Asio looks up

  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  static WaitRegistry& of(const Executor& ex) {
    return asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
  }

  std::mutex mutex;

  // Under `mutex`.
  void add(Waker* w) {
    w->prev_ = nullptr;
    w->next_ = head_;
    if (head_ != nullptr) head_->prev_ = w;
    head_ = w;
  }
  void remove(Waker* w) {
    if (w->prev_ != nullptr) w->prev_->next_ = w->next_;
    if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
    if (head_ == w) head_ = w->next_;
    w->prev_ = w->next_ = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<Waker::Handler> dropped;
    {
      std::lock_guard lock(mutex);
      while (head_ != nullptr) {
        Waker* w = head_;
        dropped.push_back(std::move(w->waiter_->handler));
        w->waiter_.reset();
        remove(w);
      }
    }
    // Destroyed outside the lock: a frame's destructors may wake other waiters.
    dropped.clear();
  }

  Waker* head_ = nullptr;
};

asio::execution_context::id WaitRegistry::id;

}  // namespace detail

void Waker::suspend(std::mutex& mutex, Kept waiter) {
  waiter.slot = asio::get_associated_cancellation_slot(waiter.handler);
  auto& registry = detail::WaitRegistry::of(waiter.executor);
  Delivery now;
  std::lock_guard lock(mutex);
  if (!armed_ || woken_) {
    // Woken between arm() and this suspension.
    waiter.slot = {};
    now.waiter_.emplace(std::move(waiter));
    now.woken_ = woken_;
    return;
  }
  // One coroutine waits at a time; a second one would take the first one's place unseen.
  assert(!waiter_);
  registry_ = &registry;
  asio::cancellation_slot slot = waiter.slot;
  {
    std::lock_guard kept(registry.mutex);
    waiter_.emplace(std::move(waiter));
    registry.add(this);
  }
  // The slot is emitted on the waiting coroutine's own executor, which is where it is cleared
  // again before the coroutine resumes; `this` and `mutex` outlive the wait.
  if (slot.is_connected()) {
    slot.assign([this, &mutex](asio::cancellation_type) { stop(mutex); });
  }
}

void Waker::take(Delivery& out, bool woken) {
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->mutex);
  if (!waiter_) return;  // the context has shut down meanwhile
  registry_->remove(this);
  out.waiter_.emplace(std::move(*waiter_));
  out.woken_ = woken;
  waiter_.reset();
}

void Waker::wake(Delivery& out) {
  if (!armed_ || woken_) return;
  woken_ = true;
  take(out, true);
}

void Waker::stop(std::mutex& mutex) {
  Delivery wakeup;
  std::lock_guard lock(mutex);
  take(wakeup, false);
}

Waker::Delivery::~Delivery() {
  if (!waiter_) return;
  Kept& w = *waiter_;
  // Deferred: a wake-up continues the waker's own work. Sent from a thread of the I/O context,
  // it runs there once the current handler returns instead of waking the other thread for
  // each message handed over; from any other thread it is an ordinary post.
  asio::defer(w.executor,
              [handler = std::move(w.handler), slot = w.slot, woken = woken_]() mutable {
                slot.clear();
                std::move(handler)(woken);
              });
}
}  // namespace zv
