#include "tasks/task_queue.h"

namespace zv {

TaskQueue::TaskQueue(std::uint64_t limit) : limit_(limit == 0 ? 1 : limit) {}

std::pair<std::size_t, std::size_t> TaskQueue::counts() const {
  std::lock_guard lock(mutex_);
  return {pending_.size(), running_.size()};
}

Result<void> TaskQueue::enqueue(TaskData task, std::shared_ptr<const InboundMessage> source) {
  std::lock_guard lock(mutex_);
  const std::size_t used = pending_.size() + running_.size();
  if (used >= capacity()) {
    return Error("queue full (" + std::to_string(used) + "/" + std::to_string(capacity()) +
                 " capacity)");
  }
  auto it = pending_.begin();
  while (it != pending_.end() && it->task.priority >= task.priority) ++it;
  pending_.insert(it, Pending{std::move(task), std::move(source)});
  return Result<void>();
}

std::optional<TaskData> TaskQueue::take_next() {
  std::optional<TaskData> next;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    next.emplace(std::move(pending_.front().task));
    pending_.pop_front();
  }
  changed_.notify_all();
  return next;
}

std::optional<TaskQueue::Started> TaskQueue::start_next() {
  std::lock_guard lock(mutex_);
  if (pending_.empty() || running_.size() >= limit_) return std::nullopt;
  Started started{std::make_shared<const TaskData>(std::move(pending_.front().task)),
                  std::move(pending_.front().source)};
  pending_.pop_front();
  running_.insert_or_assign(started.task->task_id, started.task);
  ++active_workers_;
  return started;
}

void TaskQueue::worker_done() {
  {
    std::lock_guard lock(mutex_);
    if (active_workers_ > 0) --active_workers_;
  }
  changed_.notify_all();
}

bool TaskQueue::idle() const {
  std::lock_guard lock(mutex_);
  return pending_.empty() && active_workers_ == 0;
}

Awaitable<bool> TaskQueue::wait_idle(Clock::time_point deadline) {
  std::function<bool()> idle_now = [this] { return idle(); };
  auto waiting = changed_.wait_until(std::move(idle_now), deadline);
  co_return co_await std::move(waiting);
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

}  // namespace zv
