#pragma once

// The app's own tasks (the start-up, a background start): the app stops them and waits for
// them before the state they refer to goes away.

#include <mutex>
#include <string>
#include <vector>

#include "platform/task.h"

namespace zv::desktop {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(Executor ex) : ex_(std::move(ex)) {}

  void run(Awaitable<void> task, std::string name) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
    tasks_.push_back(spawn(ex_, std::move(task), std::move(name)));
  }

  [[nodiscard]] std::vector<TaskHandle> list() const {
    std::lock_guard lock(mutex_);
    return tasks_;
  }

 private:
  Executor ex_;
  mutable std::mutex mutex_;
  std::vector<TaskHandle> tasks_;  // guarded by mutex_
};

}  // namespace zv::desktop
