#pragma once

// Turns the backend's task assignments into running work and result messages: the queue state
// with its counters, the agent's inbound loop, one worker per started task, and the outbound
// pump that sends every flat task message through the node's connection.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "node/events.h"
#include "node/node_session.h"
#include "node/wire.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "tasks/task_runner.h"

namespace zv {

using OutboundSender = Channel<json>::Sender;
using OutboundReceiver = Channel<json>::Receiver;

class TaskQueue {
 public:
  // `limit` is the configured concurrency; 0 is raised to 1. Capacity is twice the limit.
  explicit TaskQueue(std::uint64_t limit);

  [[nodiscard]] std::pair<std::size_t, std::size_t> counts() const;  // (pending, running)
  // "queue full ({}/{} capacity)" when pending + running has reached the capacity; otherwise
  // inserted before the first pending task of lower priority.
  Result<void> enqueue(TaskData task);
  std::optional<TaskData> take_next();
  // Enters the task under its id, replacing an entry of the same id. The table shares the
  // record that the task's worker reads; it is never changed once running.
  void mark_running(std::shared_ptr<const TaskData> task);
  void mark_running(const TaskData& task) { mark_running(std::make_shared<const TaskData>(task)); }
  // Counts the outcome only when the task was still in the running table.
  void finish(const std::string& task_id, bool succeeded);
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> counters() const;  // (completed, failed)

  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  [[nodiscard]] std::uint64_t capacity() const { return 2 * limit_; }

 private:
  std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::deque<TaskData> pending_;
  std::map<std::string, std::shared_ptr<const TaskData>> running_;
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
};

// What the inbound loop and its workers work with.
struct TaskExecution {
  Executor executor;  // where workers run
  std::shared_ptr<TaskQueue> queue;
  std::shared_ptr<const TaskRunner> runner;
  OutboundSender outbound;
  std::chrono::seconds timeout{120};
};

// Reads every event of the agent's channel until it closes: a copy goes to `forward` (when
// valid), and each task assignment is accepted or rejected and started.
Awaitable<void> inbound_loop(EventReceiver events, EventSender forward, TaskExecution exec);

// Runs one accepted task and reports progress and its outcome on the outbound queue.
Awaitable<void> task_worker(std::shared_ptr<const InboundMessage> message,
                            std::shared_ptr<const TaskData> task, TaskExecution exec);

// Sends each flat task message as an envelope through the connection, in order; a failed send
// drops that message. Ends when every producer is gone.
// `observer` (optional) sees each message before it is sent, for logs.
Awaitable<void> outbound_pump(OutboundReceiver messages, std::shared_ptr<NodeSession> session,
                              std::function<void(const json&)> observer = nullptr);

}  // namespace zv
