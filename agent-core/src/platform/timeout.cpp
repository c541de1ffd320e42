#include "platform/timeout.h"

#include <algorithm>

namespace zv {

Awaitable<bool> poll_until(std::function<bool()> done, Clock::time_point deadline,
                           Clock::duration step) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (done()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(step, deadline - Clock::now()));
    auto [ec] = co_await timer.async_wait(kUseAwaitable);
    if (ec) co_return false;
  }
}

Awaitable<bool> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kUseAwaitable);
  co_return !ec;
}

}  // namespace zv
