#pragma once

// Channel<T>: the queue through which tasks hand values to one another.

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/detail/waker.h"
#include "platform/runtime.h"

namespace zv {

// Multi-producer, single-consumer FIFO channel. recv() yields nullopt once every sender is gone
// and the queue is drained.
//
// A channel may have a capacity: send() then waits while that many values are queued, so that a
// producer faster than its consumer is held back instead of growing the queue. push() never
// waits and returns false once the receiver is gone; it passes the capacity, for the few values
// that must neither wait nor be lost (a connection's end, frames queued from many places). A
// Room lets a task that is no sender wait for the queue to drain below its capacity.
template <class T>
class Channel {
 public:
  class Sender;
  class Receiver;
  class Room;
  // `capacity` 0: unbounded.
  static std::pair<Sender, Receiver> create(const Executor& ex, std::size_t capacity = 0);

 private:
  struct State {
    State(const Executor&, std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Waker waiter;  // the receiver, while it waits
    // The tasks waiting for room; each lives in its waiting frame.
    std::vector<Waker*> room_waiters;
    [[nodiscard]] bool has_room() const { return capacity == 0 || queue.size() < capacity; }
    void ring() {
      Waker::Delivery wakeup;
      std::lock_guard lock(mutex);
      waiter.wake(wakeup);
    }
    // Under `mutex`: wakes every task waiting for room, through `out` (delivered after the
    // lock is released).
    void wake_room_waiters(std::list<Waker::Delivery>& out) {
      for (Waker* w : room_waiters) w->wake(out.emplace_back());
      room_waiters.clear();
    }
    // Waits until the queue has room or the receiver is gone (whether it has room); throws
    // operation_aborted when the waiting task is stopped.
    static Awaitable<bool> wait_for_room(std::shared_ptr<State> state) {
      for (;;) {
        Waker waker;
        {
          std::lock_guard lock(state->mutex);
          if (!state->receiver_alive) co_return false;
          if (state->has_room()) co_return true;
          waker.arm();
          state->room_waiters.push_back(&waker);
        }
        // Forget the wait however it ends (woken, stopped, or the frame destroyed).
        struct Forget {
          State* s;
          Waker* w;
          ~Forget() {
            std::lock_guard lock(s->mutex);
            std::erase(s->room_waiters, w);
            w->disarm();
          }
        } forget{state.get(), &waker};
        if (!co_await waker.wait(state->mutex)) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
    }
  };
};

template <class T>
class Channel<T>::Room {
 public:
  Room() = default;
  explicit Room(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // Until fewer values than the capacity are queued (true) or the receiver is gone (false).
  // Stopping the waiting task ends the wait with operation_aborted (thrown).
  [[nodiscard]] Awaitable<bool> wait() const {
    if (!state_) return no_receiver();
    return State::wait_for_room(state_);
  }

 private:
  static Awaitable<bool> no_receiver() { co_return false; }
  std::shared_ptr<State> state_;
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
  // Queues `value` once the queue has room; false (the value dropped) when the receiver is gone.
  // Stopping the sending task while it waits ends the wait with operation_aborted (thrown).
  Awaitable<bool> send(T value) const {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      if (!co_await State::wait_for_room(state)) co_return false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return false;
        // Another sender may have taken the room between the wake-up and here.
        if (!state->has_room()) continue;
        state->queue.push_back(std::move(value));
      }
      state->ring();
      co_return true;
    }
  }
  // What this channel's room can be waited for with, without being one of its senders.
  [[nodiscard]] Room room() const { return Room(state_); }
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
        std::list<Waker::Delivery> room;  // delivered once the lock is released
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          std::optional<T> v(std::move(state->queue.front()));
          state->queue.pop_front();
          state->wake_room_waiters(room);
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
    std::list<Waker::Delivery> room;  // delivered once the lock is released
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->wake_room_waiters(room);
    return v;
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Refuses further values; what is queued is dropped.
  void close() {
    if (!state_) return;
    std::list<Waker::Delivery> room;  // delivered once the lock is released
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->wake_room_waiters(room);
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> Channel<T>::create(
    const Executor& ex, std::size_t capacity) {
  auto state = std::make_shared<State>(ex, capacity);
  return {Sender(state), Receiver(state)};
}

}  // namespace zv
