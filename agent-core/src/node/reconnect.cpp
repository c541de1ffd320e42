#include "node/reconnect.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <random>

namespace zv {

std::uint64_t reconnect_delay_ms(const ReconnectConfig& rc, std::uint32_t attempt) {
  if (attempt >= rc.max_retries) return rc.max_delay;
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

Clock::duration jittered(std::uint64_t delay_ms, double unit) {
  const double factor = 1.0 - kReconnectJitter + 2.0 * kReconnectJitter * unit;
  // A day is longer than any wait worth keeping exactly; it also keeps the product finite.
  constexpr double kLongest = 86'400'000.0;
  const double ms = std::min(static_cast<double>(delay_ms) * factor, kLongest);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

namespace {

double random_unit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

Clock::duration jittered(std::uint64_t delay_ms) { return jittered(delay_ms, random_unit()); }

Awaitable<void> run_reconnect_episode(ReconnectEpisode episode) {
  const ReconnectConfig& rc = episode.config;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint32_t n = episode.first_attempt;; n = n == UINT32_MAX ? n : n + 1) {
    if (n == rc.max_retries && episode.budget_spent) episode.budget_spent();
    const std::uint64_t delay = reconnect_delay_ms(rc, n);
    auto wait_until =
        Clock::now() + (episode.random ? jittered(delay, episode.random()) : jittered(delay));
    if (n == episode.first_attempt) wait_until = std::max(wait_until, episode.not_before);
    timer.expires_at(wait_until);
    auto [ec] = co_await timer.async_wait(kUseAwaitable);
    if (ec) co_return;  // stopped: superseded by connect(), or the session closed
    if (co_await episode.attempt(n)) co_return;
  }
}

}  // namespace zv
