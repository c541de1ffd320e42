#include "platform/timeout.h"

namespace zv {

Awaitable<bool> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kUseAwaitable);
  co_return !ec;
}

}  // namespace zv
