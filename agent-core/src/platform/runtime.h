#pragma once

// The asynchronous runtime the whole agent runs on: an io_context driven by a small thread pool,
// a separate pool for blocking jobs and a lane of its own for the periodic machine sample, with
// the names every asynchronous file uses.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv {

// Note [g++ 12 aggregates]: g++ 12 miscompiles a braced aggregate temporary (`f({})`,
// `f(Options{})`) passed to a coroutine inside a `co_await` expression: the temporary is
// destroyed twice. The option structs of this project therefore declare an empty constructor,
// which makes them non-aggregates, and refer to this note. Name such an argument first, or give
// its type a constructor; ASAN catches the double free.

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// A strand over the I/O context's own executor. A strand of the type-erased `Executor` is too
// large for the erased executor's inline storage, so every handler, timer and socket operation
// on it would allocate and reference-count a copy; this one is stored inline.
using Strand = asio::strand<asio::io_context::executor_type>;
// A new strand on the I/O context that `ex` runs on (directly or through a strand). `ex` must
// belong to an io_context.
Strand make_strand_for(const Executor& ex);

class Runtime {
 public:
  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    unsigned io_threads = 2;
    unsigned blocking_threads = 2;
    // How long shutdown waits for blocking jobs that still run: after it, the helper programs
    // they wait for are killed, and after as long again the jobs are abandoned (see shutdown).
    std::chrono::milliseconds shutdown_grace{3000};
  };

  explicit Runtime(Options options = Options());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_->get_executor(); }
  asio::io_context& io() { return *io_; }
  // Blocking jobs: file and keyring access, helper programs, window commands that wait.
  asio::thread_pool& blocking_pool() { return *blocking_; }
  // One thread for the short, periodic reads of the machine's load (the heartbeat's sample),
  // which must never queue behind a slow blocking job such as a helper program that hangs.
  asio::thread_pool& sampling_lane() { return *sampling_; }

  // Stops the io_context and joins its threads; pending work is dropped. The blocking threads
  // get `shutdown_grace` to finish the job they run; then the helper programs still running
  // are killed (which ends the jobs waiting for them), and once as long again has passed the
  // pools are abandoned rather than joined, so that a job stuck in the system (a keyring
  // prompt) cannot hold the program's exit. Returns false when it abandoned them.
  bool shutdown();

  // Runs `aw` on a fresh strand and waits for its result on the calling thread, which must not
  // be one of the runtime's threads. Exceptions from the coroutine are rethrown here.
  template <class T>
  struct Deliver {  // hands a coroutine's outcome to the thread waiting in block_on
    std::promise<T>* promise;
    void operator()(const std::exception_ptr& e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    }
  };

  template <class T>
  T block_on(Awaitable<T> aw) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(asio::make_strand(*io_), std::move(aw), Deliver<T>{&promise});
    return future.get();
  }

 private:
  bool stop_blocking_pools();

  // Held by pointer so that an abandoned job's late completion still finds a (stopped) context
  // and pool rather than freed memory: shutdown releases them instead of destroying them.
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::unique_ptr<asio::thread_pool> sampling_;
  std::chrono::milliseconds shutdown_grace_;
  std::vector<std::thread> threads_;
  std::once_flag shutdown_once_;
  bool joined_ = true;
};

template <>
struct Runtime::Deliver<void> {
  std::promise<void>* promise;
  void operator()(const std::exception_ptr& e) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value();
    }
  }
};


// Runs `job` on `pool` and resumes the caller on its own executor with the job's result. The
// job must not throw.
template <class F, class R = std::invoke_result_t<F>>
Awaitable<R> run_blocking(asio::thread_pool& pool, F job) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&pool, ex](auto handler, F job) {
    asio::post(pool, [handler = std::move(handler), job = std::move(job), ex]() mutable {
      R result = job();
      auto target = asio::get_associated_executor(handler, ex);
      asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      initiate, asio::use_awaitable, std::move(job));
}

}  // namespace zv
