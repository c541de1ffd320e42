#include "node/reconnect.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace zv {

std::uint64_t reconnect_delay_ms(const ReconnectConfig& rc, std::uint32_t attempt) {
  const unsigned shift = std::min<std::uint32_t>(attempt, 20);
  const std::uint64_t factor = std::uint64_t{1} << shift;
  std::uint64_t delay = 0;
  if (rc.base_delay != 0 && rc.base_delay > UINT64_MAX / factor) {
    delay = UINT64_MAX;  // saturate instead of wrapping around
  } else {
    delay = rc.base_delay * factor;
  }
  return std::min(delay, rc.max_delay);
}

Awaitable<EpisodeEnd> run_reconnect_episode(ReconnectConfig rc,
                                            Clock::time_point first_attempt_not_before,
                                            std::function<Awaitable<bool>()> attempt) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint32_t n = 0; n < rc.max_retries; ++n) {
    auto wait_until = Clock::now() + std::chrono::milliseconds(reconnect_delay_ms(rc, n));
    if (n == 0) wait_until = std::max(wait_until, first_attempt_not_before);
    timer.expires_at(wait_until);
    auto [ec] = co_await timer.async_wait(kUseAwaitable);
    if (ec) co_return EpisodeEnd::kStopped;
    if (co_await attempt()) co_return EpisodeEnd::kDone;
  }
  co_return EpisodeEnd::kGaveUp;
}

}  // namespace zv
