#include "platform/runtime.h"

#include <cstdio>
#include <stdexcept>

#include <boost/system/system_error.hpp>

namespace zv {

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)), blocking_(options.blocking_threads) {
  const unsigned n = options.io_threads == 0 ? 1 : options.io_threads;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
  });
}

void TaskHandle::stop() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::join(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [this] { return state_->finished.load(); });
}

Strand make_strand_for(const Executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIoExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked))>;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* io = ex.target<TrackedIoExecutor>()) {
    return asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked));
  }
  if (const auto* strand = ex.target<Strand>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<asio::strand<Executor>>()) {
    return make_strand_for(strand->get_inner_executor());
  }
  throw std::logic_error("a strand needs an executor of an io_context");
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
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() == asio::error::operation_aborted) return;
                         std::fprintf(stderr, "[agent] task %s ended with an error: %s\n",
                                      state->name.c_str(), se.what());
                       } catch (const std::exception& ex2) {
                         std::fprintf(stderr, "[agent] task %s ended with an error: %s\n",
                                      state->name.c_str(), ex2.what());
                       }
                     }));
  return TaskHandle(std::move(state));
}

Awaitable<bool> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kUseAwaitable);
  co_return !ec;
}

}  // namespace zv
