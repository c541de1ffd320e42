#pragma once

// When the node's connection drops, how it comes back: the wait before each attempt and the
// episode of attempts that follows one drop. An episode never gives up: once the configured
// number of attempts has failed it says so and goes on trying at the longest delay, so that a
// node left alone through a long outage is back as soon as the backend is.

#include <cstdint>
#include <functional>

#include "core/config.h"
#include "platform/runtime.h"

namespace zv {

// The wait before attempt `attempt` of an episode, without jitter: base × 2^min(attempt, 20)
// in saturating unsigned 64-bit milliseconds, capped by `max_delay`; from attempt
// `max_retries` on, `max_delay`.
std::uint64_t reconnect_delay_ms(const ReconnectConfig& rc, std::uint32_t attempt);

// Every wait is spread by up to this fraction either way, at random, so that the nodes a
// backend restart dropped together do not all come back in the same instant.
inline constexpr double kReconnectJitter = 0.2;

// `delay_ms` × (1 − jitter + 2 × jitter × `unit`), for `unit` in [0, 1).
Clock::duration jittered(std::uint64_t delay_ms, double unit);
// The same with `unit` drawn uniformly at random.
Clock::duration jittered(std::uint64_t delay_ms);

struct ReconnectEpisode {
  ReconnectConfig config;
  // The first attempt's number: later than 0 when the previous episode's connection was
  // refused at once, so that refusals space out instead of repeating at the base delay.
  std::uint32_t first_attempt = 0;
  // The first attempt waits at least until then.
  Clock::time_point not_before{};
  // One attempt; true ends the episode (connected, or nothing more to do).
  std::function<Awaitable<bool>(std::uint32_t attempt)> attempt;
  // Called once, before the attempt numbered `max_retries`: the configured attempts are spent.
  std::function<void()> budget_spent;
  // A number in [0, 1) for the jitter; uniformly random when empty.
  std::function<double()> random;
};

// Runs attempts until one ends the episode or the episode's task is stopped.
Awaitable<void> run_reconnect_episode(ReconnectEpisode episode);

}  // namespace zv
