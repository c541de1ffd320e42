#include "platform/runtime.h"

#include <stdexcept>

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
