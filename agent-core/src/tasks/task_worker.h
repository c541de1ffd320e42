#pragma once

// From assignment to outcome: the inbound loop that reads the connection's events, accepts or
// rejects each task assignment and starts it, and the worker that runs one task and reports
// its progress and outcome as task messages.

#include <chrono>
#include <functional>
#include <memory>

#include "node/events.h"
#include "node/wire.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "tasks/task_queue.h"
#include "tasks/task_runner.h"

namespace zv {

using TaskMessageSender = Channel<TaskMessage>::Sender;
using TaskMessageReceiver = Channel<TaskMessage>::Receiver;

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

// Reads every event of the agent's channel until it closes: a copy goes to `forward` (when
// valid), and each task assignment is accepted or rejected and started.
Awaitable<void> inbound_loop(EventReceiver events, EventSender forward, TaskExecution exec);

// Runs one accepted task and reports progress and its outcome on the outbound queue.
Awaitable<void> task_worker(std::shared_ptr<const InboundMessage> message,
                            std::shared_ptr<const TaskData> task, TaskExecution exec);

}  // namespace zv
