#pragma once

// The node's periodic "node:heartbeat": at once after start and then once per period (ticks
// missed while the task was held up are caught up at once), each beat sampled on the runtime's
// sampling lane (a thread of its own, so that commands waiting on the blocking pool never hold
// a beat back) and sent through the node's connection. Beats that fall due while the
// connection is down are lost.

#include <chrono>
#include <functional>
#include <memory>

#include "node/node_session.h"
#include "node/wire.h"
#include "platform/async_mutex.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "tasks/task_queue.h"

namespace zv {

// The machine's figures for one beat: processor use (blocking for its two samples), memory
// use, one-minute load and uptime. An error gives a beat of zeros.
struct MachineSample {
  double cpu_percent = 0;
  double memory_percent = 0;
  double load_avg = 0;
  std::uint64_t uptime = 0;
};
using MachineSampler = std::function<Result<MachineSample>()>;

class HeartbeatManager {
 public:
  // A period of 0 cannot drive a timer: it is raised to kMinimumPeriod.
  static constexpr std::chrono::seconds kMinimumPeriod{1};

  // `on_sent` (optional) is called on the runtime for every beat queued on the connection;
  // a beat lost because the connection is down is not reported.
  HeartbeatManager(Runtime& runtime, std::shared_ptr<NodeSession> session,
                   std::shared_ptr<TaskQueue> queue, std::chrono::seconds period,
                   MachineSampler sampler, std::function<void()> on_sent = nullptr);
  ~HeartbeatManager();

  // Stops a running heartbeat task and starts a new one.
  Awaitable<void> start();
  Awaitable<void> stop();

  [[nodiscard]] std::chrono::seconds period() const { return period_; }

  // One beat's payload: the counters read together, then the machine's figures.
  static HeartbeatPayload sample(const TaskQueue& queue, const MachineSampler& sampler);

 private:
  Runtime& runtime_;
  std::shared_ptr<NodeSession> session_;
  std::shared_ptr<TaskQueue> queue_;
  std::chrono::seconds period_;
  MachineSampler sampler_;
  std::function<void()> on_sent_;
  AsyncMutex task_lock_;
  TaskHandle task_;  // guarded by task_lock_
};

}  // namespace zv
