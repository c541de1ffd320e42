#pragma once

// The asynchronous runtime the whole agent runs on: an io_context driven by a small thread
// pool, a separate pool for blocking jobs, spawned tasks on their own strands with handles that
// stop them from any thread, an unbounded multi-producer channel, an async mutex and a race of
// an operation against a time limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// A strand over the I/O context's own executor. A strand of the type-erased `Executor` is too
// large for the erased executor's inline storage, so every handler, timer and socket operation
// on it would allocate and reference-count a copy; this one is stored inline.
using Strand = asio::strand<asio::io_context::executor_type>;
// A new strand on the I/O context that `ex` runs on (directly or through a strand). `ex` must
// belong to an io_context.
Strand make_strand_for(const Executor& ex);

class Runtime {
 public:
  struct Options {
    Options() {}  // NOLINT: a constructor keeps g++ 12 away from aggregate temporaries
    unsigned io_threads = 2;
    unsigned blocking_threads = 2;
  };

  explicit Runtime(Options options = Options());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the io_context and joins every thread; pending work is dropped.
  void shutdown();

  // Runs `aw` on a fresh strand and waits for its result on the calling thread, which must not
  // be one of the runtime's threads. Exceptions from the coroutine are rethrown here.
  template <class T>
  struct Deliver {  // hands a coroutine's outcome to the thread waiting in block_on
    std::promise<T>* promise;
    void operator()(const std::exception_ptr& e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    }
  };

  template <class T>
  T block_on(Awaitable<T> aw) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(asio::make_strand(io_), std::move(aw), Deliver<T>{&promise});
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::once_flag shutdown_once_;
};

template <>
struct Runtime::Deliver<void> {
  std::promise<void>* promise;
  void operator()(const std::exception_ptr& e) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value();
    }
  }
};

// The handle of a spawned task. stop() is safe from any thread and idempotent: it delivers a
// terminal cancellation on the task's strand, so the operation the task awaits ends with
// operation_aborted and the next one throws.
class TaskHandle {
 public:
  TaskHandle() = default;
  void stop() const;
  [[nodiscard]] bool finished() const { return state_ && state_->finished.load(); }
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  // Blocks the calling thread (never a runtime thread) until the task has ended or `limit`
  // has passed; true when it ended.
  bool join(std::chrono::milliseconds limit) const;

  struct State {
    explicit State(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::string name;
    std::mutex mutex;
    std::condition_variable ended;
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `ex`. An exception that escapes the task (other than its
// own cancellation) is a bug; it is written to standard error with the task's name.
TaskHandle spawn(const Executor& ex, Awaitable<void> task, std::string name = {});
// Starts `task` on an existing strand, so that it is serialised with the other tasks there.
TaskHandle spawn_on(const Strand& strand, Awaitable<void> task, std::string name = {});

// Runs `job` on `pool` and resumes the caller on its own executor with the job's result. The
// job must not throw.
template <class F, class R = std::invoke_result_t<F>>
Awaitable<R> run_blocking(asio::thread_pool& pool, F job) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&pool, ex](auto handler, F job) {
    asio::post(pool, [handler = std::move(handler), job = std::move(job), ex]() mutable {
      R result = job();
      auto target = asio::get_associated_executor(handler, ex);
      asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      initiate, asio::use_awaitable, std::move(job));
}

// Races `op` against `limit`. Returns the operation's value, or nullopt when the time limit came
// first; the operation is then cancelled (terminal) and its I/O ends. A cancellation of the
// caller reaches the operation as well. `op` must not throw. Runs on the caller's strand, as
// every spawned task does: the timer's handler and the operation share it.
template <class T>
Awaitable<std::optional<T>> with_timeout(Awaitable<T> op, Clock::duration limit) {
  // The operation runs as a child bound to a signal of its own, and a plain timer handler emits
  // that signal when the limit passes: cheaper per call than an awaitable `||`, which starts a
  // coroutine for each side. Every request to the engine and the backend goes through here.
  struct Race {
    Race(const Executor& ex, Clock::duration limit) : timer(ex, limit) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool expired = false;
  };
  // Ends the race however the wait ends: the caller's slot forgets the race, the timer stops,
  // and the child's slot is emptied so that a late expiry reaches nothing.
  struct Settle {
    asio::cancellation_slot caller;
    std::shared_ptr<Race> race;
    Settle(asio::cancellation_slot c, std::shared_ptr<Race> r) : caller(c), race(std::move(r)) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() {
      if (caller.is_connected()) caller.clear();
      race->timer.cancel();
      race->signal.slot().clear();
    }
  };
  const Executor ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, limit);
  race->timer.async_wait([race](const boost::system::error_code& ec) {
    if (ec) return;
    race->expired = true;
    race->signal.emit(asio::cancellation_type::terminal);
  });
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([race](asio::cancellation_type type) { race->signal.emit(type); });
  }
  Settle settle(caller, race);
  // A cancelled coroutine throws at its next wait; that is how the operation may end once the
  // limit has passed, and then it is the expiry that counts.
  auto token = asio::bind_cancellation_slot(race->signal.slot(), kUseAwaitable);
  auto [error, value] = co_await asio::co_spawn(ex, std::move(op), token);
  if (race->expired) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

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

// Unbounded, multi-producer, single-consumer FIFO channel. send() never waits and returns false
// once the receiver is gone; recv() yields nullopt once every sender is gone and the queue is
// drained.
template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create(const Executor& ex);

 private:
  struct State {
    explicit State(const Executor&) {}
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Waker waiter;  // the receiver, while it waits
    void ring() {
      Waker::Delivery wakeup;
      std::lock_guard lock(mutex);
      waiter.wake(wakeup);
    }
  };
};

template <class T>
class Channel<T>::Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ring();
    return true;
  }
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }
  void reset() { release(); }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ring();
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

template <class T>
class Channel<T>::Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or nullopt once every sender is gone and nothing is left. Stopping the
  // receiving task while it waits ends the wait with operation_aborted (thrown).
  Awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          std::optional<T> v(std::move(state->queue.front()));
          state->queue.pop_front();
          co_return v;
        }
        if (state->senders == 0) co_return std::nullopt;
        state->waiter.arm();
      }
      // Forget the wait however it ends (woken, stopped, or the frame destroyed).
      struct Disarm {
        State* s;
        ~Disarm() {
          std::lock_guard lock(s->mutex);
          s->waiter.disarm();
        }
      } disarm{state.get()};
      if (!co_await state->waiter.wait(state->mutex)) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Refuses further values; what is queued is dropped.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::create(
    const Executor& ex) {
  auto state = std::make_shared<State>(ex);
  return {Sender(state), Receiver(state)};
}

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

// Sleeps on a timer; returns false when the wait was cancelled.
Awaitable<bool> sleep_for(Clock::duration d);

}  // namespace zv
