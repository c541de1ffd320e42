#include "tasks/task_worker.h"

#include <optional>

#include "platform/task.h"
#include "platform/timeout.h"

namespace zv {

namespace {

// `m` marked for the pump's observer with the task's type and model and the time it is queued;
// none of them goes on the wire.
TaskMessage about(TaskMessage m, const TaskData& task) {
  m.task_type = task.task_type;
  m.model_name = task.model_name;
  m.queued_at = Clock::now();
  return m;
}

// Starts pending tasks, best first, while fewer than the limit run.
void start_ready(const TaskExecution& exec) {
  while (auto next = exec.queue->start_next()) {
    spawn(exec.executor, task_worker(std::move(next->source), std::move(next->task), exec),
          "task-worker");
  }
}

}  // namespace

void take_assignment(const std::shared_ptr<const InboundMessage>& message,
                     const TaskExecution& exec) {
  if (!message) return;
  auto decoded = decode_task_data(*message);
  if (!decoded) return;  // undecodable: no answer at all
  TaskData task = std::move(*decoded);

  auto [pending, running] = exec.queue->counts();
  const bool accepting = !exec.accepting || exec.accepting();
  if (!accepting || !exec.queue->taking() || pending + running >= exec.queue->capacity()) {
    exec.outbound.push(about(TaskMessage::reject(task.task_id), task));
    return;
  }
  exec.outbound.push(about(TaskMessage::accept(task.task_id), task));
  // Refused only when the counts grew since; nothing more is sent then.
  if (!exec.queue->enqueue(std::move(task), message)) return;
  start_ready(exec);
}

Awaitable<void> task_worker(std::shared_ptr<const InboundMessage> message,
                            std::shared_ptr<const TaskData> record, TaskExecution exec) {
  const auto start = Clock::now();
  const TaskData& task = *record;
  exec.outbound.push(about(TaskMessage::progress_of(task.task_id, 10), task));

  const DuplicateSet* duplicates = message ? &message->duplicates : nullptr;
  std::string request_path = message ? message->body_path + "/requestData" : std::string();
  auto run = exec.runner->run(task, duplicates, std::move(request_path));
  auto outcome = co_await with_timeout(std::move(run), exec.timeout);

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  Result<InferenceResult> result =
      outcome ? std::move(*outcome)
              : Result<InferenceResult>(
                    Error("task timed out after " + std::to_string(exec.timeout.count()) + "s"));
  std::optional<TaskMessage> done;
  if (result) {
    done = TaskMessage::complete(task.task_id, elapsed_ms, std::move(result->text),
                                 result->input_tokens, result->output_tokens);
    // An answer no frame can carry fails the task: the backend hears of it, and the node's
    // memory holds no oversized frame.
    if (frame_size_bound(*done) > kMaxOutboundFrame) {
      done = TaskMessage::fail(task.task_id, elapsed_ms,
                               "response too large to send: " + std::to_string(done->text.size()) +
                                   " bytes (a message holds at most " +
                                   std::to_string(kMaxOutboundFrame) + ")");
    }
  } else {
    done = TaskMessage::fail(task.task_id, elapsed_ms, result.error().chain());
  }
  exec.queue->finish(task.task_id, done->kind == TaskMessage::Kind::kComplete);
  exec.outbound.push(about(std::move(*done), task));
  exec.outbound.push(about(TaskMessage::progress_of(task.task_id, 100), task));
  exec.queue->worker_done();
  // The place this task held goes to the best of the tasks waiting.
  start_ready(exec);
}

}  // namespace zv
