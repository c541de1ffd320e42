#pragma once

// When the node's connection drops, how it comes back: the wait before each attempt and the
// episode of attempts that follows one drop.

#include <cstdint>
#include <functional>

#include "core/config.h"
#include "platform/runtime.h"

namespace zv {

// The wait of attempt `attempt` of a reconnect episode: base × 2^min(attempt, 20) in saturating
// unsigned 64-bit milliseconds, capped by `max_delay`.
std::uint64_t reconnect_delay_ms(const ReconnectConfig& rc, std::uint32_t attempt);

enum class EpisodeEnd : std::uint8_t {
  kDone,     // an attempt reported that nothing more is to be done
  kStopped,  // the episode's task was stopped while it waited
  kGaveUp,   // every one of the `max_retries` attempts failed
};

// Up to `max_retries` attempts, each after its delay (the first not before
// `first_attempt_not_before`); `attempt` returns true when the episode is over (connected, or
// the session closed for good).
Awaitable<EpisodeEnd> run_reconnect_episode(ReconnectConfig rc,
                                            Clock::time_point first_attempt_not_before,
                                            std::function<Awaitable<bool>()> attempt);

}  // namespace zv
