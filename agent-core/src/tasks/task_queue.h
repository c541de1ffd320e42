#pragma once

// The node's task queue: the tasks accepted and waiting, in priority order, the tasks running,
// and the counts of completed and failed tasks that the heartbeat reports.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "node/wire.h"
#include "platform/async_condition.h"
#include "platform/result.h"

namespace zv {

class TaskQueue {
 public:
  // `limit` is the configured concurrency, 0 raised to 1: at most that many tasks run at once
  // and the others wait in priority order. Capacity, waiting and running together, is twice
  // the limit.
  explicit TaskQueue(std::uint64_t limit);

  [[nodiscard]] std::pair<std::size_t, std::size_t> counts() const;  // (pending, running)
  // "queue full ({}/{} capacity)" when pending + running has reached the capacity; otherwise
  // inserted before the first pending task of lower priority. `source` is the message the
  // task came in, kept for its worker.
  Result<void> enqueue(TaskData task, std::shared_ptr<const InboundMessage> source = nullptr);
  // Removes the head of the pending queue.
  std::optional<TaskData> take_next();

  // A task that has just been moved from the pending queue into the running table.
  struct Started {
    std::shared_ptr<const TaskData> task;
    std::shared_ptr<const InboundMessage> source;
  };
  // Starts the head of the pending queue, in one step under the lock, only while fewer than
  // `limit` tasks run; nullopt when none may start.
  std::optional<Started> start_next();
  // Enters the task under its id, replacing an entry of the same id. The table shares the
  // record that the task's worker reads; it is never changed once running.
  void mark_running(std::shared_ptr<const TaskData> task);
  void mark_running(const TaskData& task) { mark_running(std::make_shared<const TaskData>(task)); }
  // Counts the outcome only when the task was still in the running table.
  void finish(const std::string& task_id, bool succeeded);
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> counters() const;  // (completed, failed)

  // From now on every assignment is refused as at capacity (a node that is stopping).
  void stop_taking() { taking_ = false; }
  [[nodiscard]] bool taking() const { return taking_.load(); }
  // A worker started by start_next() has sent its last message.
  void worker_done();
  // Nothing waits and no worker is still at work.
  [[nodiscard]] bool idle() const;
  // Waits until the queue is idle (true), or `deadline` has passed or the waiting task was
  // stopped (false).
  Awaitable<bool> wait_idle(Clock::time_point deadline);

  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  // Saturates rather than wrapping: a limit of 2^63 or more would otherwise make a node that
  // refuses every task.
  [[nodiscard]] std::uint64_t capacity() const {
    return limit_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit_;
  }

 private:
  std::uint64_t limit_;
  mutable std::mutex mutex_;
  struct Pending {
    TaskData task;
    std::shared_ptr<const InboundMessage> source;
  };
  std::deque<Pending> pending_;
  std::map<std::string, std::shared_ptr<const TaskData>> running_;
  std::uint64_t active_workers_ = 0;  // started by start_next(), not yet done
  std::atomic<bool> taking_{true};
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  AsyncCondition changed_;  // told when the queue may have become idle
};

}  // namespace zv
