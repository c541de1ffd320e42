#pragma once

// The state every command shares: where the configuration lives, the current configuration
// behind an async lock, and the slot of the running agent behind another. Lock order: the
// agent slot first, the configuration second; nobody waits for the slot while holding the
// configuration.

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/config.h"
#include "platform/async_mutex.h"
#include "platform/runtime.h"

namespace zv {
class Agent;
}

namespace zv::desktop {

struct AppState {
  AppState(const Executor& ex, std::filesystem::path path, AgentConfig initial,
           ConfigEnv environment = ConfigEnv())
      : config_path(std::move(path)),
        env(std::move(environment)),
        config_lock(ex),
        config(std::move(initial)),
        agent_lock(ex) {}

  const std::filesystem::path config_path;
  // Used for every load and save (the credential store that keeps the operator's password).
  const ConfigEnv env;

  AsyncMutex config_lock;
  AgentConfig config;  // guarded by config_lock

  AsyncMutex agent_lock;
  // Guarded by agent_lock; set once, and emptied only when the app shuts down.
  std::shared_ptr<Agent> agent;

  // Whether the running agent's connection is up now, as its events tell: set when the start
  // succeeds and on every "connected", cleared on every drop. Shared with the task that
  // forwards the agent's events.
  const std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zv::desktop
