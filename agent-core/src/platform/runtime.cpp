#include "platform/runtime.h"

#include <boost/asio/defer.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <cstdio>
#include <stdexcept>

namespace zv {

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), blocking_(options.blocking_threads) {
  const unsigned n = options.io_threads == 0 ? 1 : options.io_threads;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
  });
}

void TaskHandle::stop() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::join(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [this] { return state_->finished.load(); });
}

Strand make_strand_for(const Executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIoExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked))>;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* io = ex.target<TrackedIoExecutor>()) {
    return asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked));
  }
  if (const auto* strand = ex.target<Strand>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<asio::strand<Executor>>()) {
    return make_strand_for(strand->get_inner_executor());
  }
  throw std::logic_error("a strand needs an executor of an io_context");
}

TaskHandle spawn(const Executor& ex, Awaitable<void> task, std::string name) {
  return spawn_on(make_strand_for(ex), std::move(task), std::move(name));
}

TaskHandle spawn_on(const Strand& strand, Awaitable<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>(strand);
  state->name = std::move(name);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state](const std::exception_ptr& e) {
                       {
                         std::lock_guard lock(state->mutex);
                         state->finished = true;
                       }
                       state->ended.notify_all();
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() == asio::error::operation_aborted) return;
                         std::fprintf(stderr, "[agent] task %s ended with an error: %s\n",
                                      state->name.c_str(), se.what());
                       } catch (const std::exception& ex2) {
                         std::fprintf(stderr, "[agent] task %s ended with an error: %s\n",
                                      state->name.c_str(), ex2.what());
                       }
                     }));
  return TaskHandle(std::move(state));
}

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

Awaitable<bool> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kUseAwaitable);
  co_return !ec;
}

}  // namespace zv
