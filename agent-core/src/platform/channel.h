#pragma once

// Channel<T>: the unbounded queue through which tasks hand values to one another.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "platform/detail/waker.h"
#include "platform/runtime.h"

namespace zv {

// Unbounded, multi-producer, single-consumer FIFO channel. push() never waits and returns false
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

  bool push(T value) const {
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

}  // namespace zv
