#pragma once

// From assignment to outcome: accepting or rejecting each task assignment and starting it, and
// the worker that runs one task and reports its progress and outcome as task messages.

#include <chrono>
#include <functional>
#include <memory>

#include "node/wire.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "tasks/task_queue.h"
#include "tasks/task_runner.h"

namespace zv {

using TaskMessageSender = Channel<TaskMessage>::Sender;
using TaskMessageReceiver = Channel<TaskMessage>::Receiver;

// The task messages queued for the connection before the inbound loop waits to take the next
// assignment (workers always queue theirs).
inline constexpr std::size_t kTaskMessageCapacity = 256;

// What the inbound loop and its workers work with.
struct TaskExecution {
  Executor executor;  // where workers run
  std::shared_ptr<TaskQueue> queue;
  std::shared_ptr<const TaskRunner> runner;
  TaskMessageSender outbound;
  std::chrono::seconds timeout{120};
  // Whether new assignments may be accepted now (the operator's pause and conditions); every
  // assignment is refused as at capacity while it says no. Absent: always.
  std::function<bool()> accepting;
};

// One "task:assign" message as the connection decoded it: accepted ("task:accept") and started
// when the node takes work and has room, else rejected ("task:reject"); an assignment whose
// task record does not decode gets no answer at all.
void take_assignment(const std::shared_ptr<const InboundMessage>& message,
                     const TaskExecution& exec);

// Runs one accepted task and reports progress and its outcome on the outbound queue.
Awaitable<void> task_worker(std::shared_ptr<const InboundMessage> message,
                            std::shared_ptr<const TaskData> task, TaskExecution exec);

}  // namespace zv
