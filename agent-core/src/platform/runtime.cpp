#include "platform/runtime.h"

#include <algorithm>
#include <stdexcept>

#include "platform/process.h"

namespace zv {

Runtime::Runtime(Options options)
    : io_(std::make_unique<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      blocking_(std::make_unique<asio::thread_pool>(std::max(options.blocking_threads, 1u))),
      sampling_(std::make_unique<asio::thread_pool>(1)),
      shutdown_grace_(options.shutdown_grace) {
  const unsigned n = options.io_threads == 0 ? 1 : options.io_threads;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    work_.reset();
    io_->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    joined_ = stop_blocking_pools();
  });
  return joined_;
}

bool Runtime::stop_blocking_pools() {
  blocking_->stop();
  sampling_->stop();
  // A pool's join has no deadline, so it runs on a thread of its own, watched from here.
  auto done = std::make_shared<std::promise<void>>();
  auto joined = done->get_future();
  std::thread joiner([blocking = blocking_.get(), sampling = sampling_.get(), done] {
    blocking->join();
    sampling->join();
    done->set_value();
  });
  if (joined.wait_for(shutdown_grace_) != std::future_status::ready) {
    kill_running_programs();
    if (joined.wait_for(shutdown_grace_) != std::future_status::ready) {
      // The stuck job may still finish and hand its result to the context: both stay alive,
      // stopped, for the rest of the process, which is about to end. Kept reachable so that a
      // leak checker does not report them.
      struct Abandoned {
        std::unique_ptr<asio::io_context> io;
        std::unique_ptr<asio::thread_pool> blocking;
        std::unique_ptr<asio::thread_pool> sampling;
      };
      static std::mutex abandoned_mutex;
      static auto* abandoned = new std::vector<Abandoned>();  // NOLINT: deliberately never freed
      std::lock_guard lock(abandoned_mutex);
      abandoned->push_back(Abandoned{std::move(io_), std::move(blocking_), std::move(sampling_)});
      joiner.detach();
      return false;
    }
  }
  joiner.join();
  return true;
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

}  // namespace zv
