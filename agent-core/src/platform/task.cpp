#include "platform/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

#include "platform/text.h"

namespace zv {

void TaskHandle::stop() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::join(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [this] { return state_->finished.load(); });
}

Awaitable<bool> TaskHandle::ended(Clock::time_point deadline) const {
  if (!state_) co_return true;
  auto state = state_;  // the waiter keeps the condition alive
  // Named first: see Note [g++ 12 aggregates].
  std::function<bool()> ended = [&state] { return state->finished.load(); };
  auto waiting = state->end_condition.wait_until(std::move(ended), deadline);
  co_return co_await std::move(waiting);
}

TaskHandle spawn(const Executor& ex, Awaitable<void> task, std::string name) {
  return spawn_on(make_strand_for(ex), std::move(task), std::move(name));
}

TaskHandle spawn_on(const Strand& strand, Awaitable<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>(strand);
  state->name = std::move(name);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state](const std::exception_ptr& e) {
                       {
                         std::lock_guard lock(state->mutex);
                         state->finished = true;
                       }
                       state->ended.notify_all();
                       state->end_condition.notify_all();
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() == asio::error::operation_aborted) return;
                         std::fprintf(stderr, "[agent] task %s ended with an error: %s\n",
                                      state->name.c_str(), printable(se.what()).c_str());
                       } catch (const std::exception& ex2) {
                         std::fprintf(stderr, "[agent] task %s ended with an error: %s\n",
                                      state->name.c_str(), printable(ex2.what()).c_str());
                       }
                     }));
  return TaskHandle(std::move(state));
}

}  // namespace zv
