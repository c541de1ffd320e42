#pragma once

// Spawned tasks: each runs on a strand of its own (or one it shares), and its handle stops it
// from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

#include "platform/async_condition.h"
#include "platform/runtime.h"

namespace zv {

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
  // Waits on the runtime until the task has ended (true), or `deadline` has passed or the
  // waiting task was stopped (false). An empty handle has ended.
  [[nodiscard]] Awaitable<bool> ended(Clock::time_point deadline) const;

  struct State {
    explicit State(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::string name;
    std::mutex mutex;
    std::condition_variable ended;
    AsyncCondition end_condition;  // told once `finished` is set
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

}  // namespace zv
