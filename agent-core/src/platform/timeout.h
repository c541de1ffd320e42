#pragma once

// Waiting with a time limit: an operation raced against a timer, and a plain sleep.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime.h"

namespace zv {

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

// Sleeps on a timer; returns false when the wait was cancelled.
Awaitable<bool> sleep_for(Clock::duration d);


}  // namespace zv
