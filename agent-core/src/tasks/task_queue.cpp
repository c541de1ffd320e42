#include "tasks/task_queue.h"

#include <cstdio>

#include "platform/task.h"
#include "platform/timeout.h"

namespace zv {

TaskQueue::TaskQueue(std::uint64_t limit) : limit_(limit == 0 ? 1 : limit) {}

std::pair<std::size_t, std::size_t> TaskQueue::counts() const {
  std::lock_guard lock(mutex_);
  return {pending_.size(), running_.size()};
}

Result<void> TaskQueue::enqueue(TaskData task) {
  std::lock_guard lock(mutex_);
  const std::size_t used = pending_.size() + running_.size();
  if (used >= capacity()) {
    return Error("queue full (" + std::to_string(used) + "/" + std::to_string(capacity()) +
                 " capacity)");
  }
  auto it = pending_.begin();
  while (it != pending_.end() && it->priority >= task.priority) ++it;
  pending_.insert(it, std::move(task));
  return Result<void>();
}

std::optional<TaskData> TaskQueue::take_next() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  std::optional<TaskData> next(std::move(pending_.front()));
  pending_.pop_front();
  return next;
}

void TaskQueue::mark_running(std::shared_ptr<const TaskData> task) {
  std::lock_guard lock(mutex_);
  running_.insert_or_assign(task->task_id, std::move(task));
}

void TaskQueue::finish(const std::string& task_id, bool succeeded) {
  std::lock_guard lock(mutex_);
  if (running_.erase(task_id) == 0) return;
  if (succeeded) {
    ++completed_;
  } else {
    ++failed_;
  }
}

std::pair<std::uint64_t, std::uint64_t> TaskQueue::counters() const {
  std::lock_guard lock(mutex_);
  return {completed_, failed_};
}

namespace {

void handle_assignment(const AgentEvent& event, const TaskExecution& exec) {
  if (!event.message) return;
  auto decoded = decode_task_data(*event.message);
  if (!decoded) return;  // undecodable: no answer at all
  TaskData task = std::move(*decoded);

  auto [pending, running] = exec.queue->counts();
  if (pending + running >= exec.queue->capacity()) {
    exec.outbound.send(task_reject_message(task.task_id));
    return;
  }
  exec.outbound.send(task_accept_message(task.task_id));
  const std::string task_id = task.task_id;
  // Refused only when the counts grew since; nothing more is sent then.
  if (!exec.queue->enqueue(std::move(task))) return;
  if (auto next = exec.queue->take_next()) {
    auto running = std::make_shared<const TaskData>(std::move(*next));
    exec.queue->mark_running(running);
    // The worker of the task just taken; its record carries the message it came from only
    // when it is this assignment (a higher-priority task queued earlier has its own).
    auto message = running->task_id == task_id ? event.message : nullptr;
    spawn(exec.executor, task_worker(std::move(message), std::move(running), exec), "task-worker");
  }
}

}  // namespace

Awaitable<void> inbound_loop(EventReceiver events, EventSender forward, TaskExecution exec) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    forward.send(*event);  // a missing or closed forwarder drops the copy
    if (event->kind == AgentEvent::Kind::kTaskAssigned) handle_assignment(*event, exec);
  }
}

Awaitable<void> task_worker(std::shared_ptr<const InboundMessage> message,
                            std::shared_ptr<const TaskData> record, TaskExecution exec) {
  const auto start = Clock::now();
  const TaskData& task = *record;
  exec.outbound.send(task_progress_message(task.task_id, 10));

  const DuplicateSet* duplicates = message ? &message->duplicates : nullptr;
  std::string request_path = message ? message->body_path + "/requestData" : std::string();
  auto run = exec.runner->run(task, duplicates, std::move(request_path));
  auto outcome = co_await with_timeout(std::move(run), exec.timeout);

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  Result<InferenceResult> result =
      outcome ? std::move(*outcome)
              : Result<InferenceResult>(Error("task timed out after " +
                                              std::to_string(exec.timeout.count()) + "s"));
  exec.queue->finish(task.task_id, result.ok());
  if (result) {
    exec.outbound.send(task_complete_message(task.task_id, elapsed_ms, result->text,
                                             result->input_tokens, result->output_tokens));
  } else {
    exec.outbound.send(task_fail_message(task.task_id, elapsed_ms, result.error().chain()));
  }
  exec.outbound.send(task_progress_message(task.task_id, 100));
}

Awaitable<void> outbound_pump(OutboundReceiver messages, std::shared_ptr<NodeSession> session,
                              std::function<void(const json&)> observer) {
  for (;;) {
    auto flat = co_await messages.recv();
    if (!flat) co_return;
    if (observer) observer(*flat);
    auto parts = envelope_from_flat(std::move(*flat));
    auto sent = session->send(parts.type, parts.data);
    (void)sent;  // "Not connected" and "Write channel closed" lose the message
  }
}

}  // namespace zv
