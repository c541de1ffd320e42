#pragma once

// The wait of an agent start that failed before it is tried again, which "Reconnect now" cuts
// short.

#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime.h"

namespace zv::desktop {

class StartRetry {
 public:
  // Ends after `limit`, or at once when cut short meanwhile.
  Awaitable<void> wait(Clock::duration limit) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
    {
      std::lock_guard lock(mutex_);
      timer_ = timer;
    }
    auto [ec] = co_await timer->async_wait(kUseAwaitable);
    (void)ec;  // cut short: try now
    std::lock_guard lock(mutex_);
    if (timer_ == timer) timer_.reset();
  }

  // Ends the wait under way, if any. The timer is cancelled on its own executor, where it waits.
  void cut_short() {
    std::lock_guard lock(mutex_);
    if (timer_) asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<asio::steady_timer> timer_;  // guarded by mutex_
};

}  // namespace zv::desktop
