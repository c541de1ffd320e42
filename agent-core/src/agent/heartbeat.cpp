#include "agent/heartbeat.h"

#include <boost/asio/steady_timer.hpp>

#include "platform/task.h"

namespace zv {

namespace {

Awaitable<void> heartbeat_task(Runtime* runtime, std::shared_ptr<NodeSession> session,
                               std::shared_ptr<TaskQueue> queue, std::chrono::seconds period,
                               MachineSampler sampler, std::function<void()> on_sent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kUseAwaitable);
    if (ec) co_return;
    // Due times advance by whole periods from the first beat, so the long-run rate stays one
    // beat per period even when a beat was late.
    due += period;
    const TaskQueue* q = queue.get();
    const MachineSampler* s = &sampler;
    auto job = [q, s] { return HeartbeatManager::sample(*q, *s); };
    auto sampling = run_blocking(runtime->sampling_lane(), std::move(job));
    HeartbeatPayload beat = co_await std::move(sampling);
    auto sent = session->queue_message("node:heartbeat", encode_heartbeat(beat));
    // A beat that cannot be queued is lost, and not reported as sent.
    if (sent && on_sent) on_sent();
  }
}

}  // namespace

HeartbeatManager::HeartbeatManager(Runtime& runtime, std::shared_ptr<NodeSession> session,
                                   std::shared_ptr<TaskQueue> queue, std::chrono::seconds period,
                                   MachineSampler sampler, std::function<void()> on_sent)
    : runtime_(runtime),
      session_(std::move(session)),
      queue_(std::move(queue)),
      period_(std::max(period, kMinimumPeriod)),
      sampler_(std::move(sampler)),
      on_sent_(std::move(on_sent)),
      task_lock_(runtime.executor()) {}

HeartbeatManager::~HeartbeatManager() { task_.stop(); }

HeartbeatPayload HeartbeatManager::sample(const TaskQueue& queue,
                                          const MachineSampler& sampler) {
  HeartbeatPayload beat;
  auto [completed, failed] = queue.counters();
  auto machine = sampler ? sampler() : Result<MachineSample>(Error("no sampler"));
  if (!machine) return HeartbeatPayload();  // "online" and every number zero
  beat.cpu_percent = machine->cpu_percent;
  beat.memory_percent = machine->memory_percent;
  beat.load_avg = machine->load_avg;
  beat.uptime = machine->uptime;
  beat.tasks_completed = completed;
  beat.tasks_failed = failed;
  return beat;
}

Awaitable<void> HeartbeatManager::start() {
  auto guard = co_await task_lock_.lock();
  task_.stop();
  task_ =
      spawn(runtime_.executor(),
            heartbeat_task(&runtime_, session_, queue_, period_, sampler_, on_sent_), "heartbeat");
}

Awaitable<void> HeartbeatManager::stop() {
  auto guard = co_await task_lock_.lock();
  task_.stop();
  task_ = TaskHandle();
}

}  // namespace zv
