#pragma once

// Writing the configuration file from the window. A save syncs to disk and may wait for the
// credential store, so it runs on the blocking pool, never on a runtime thread. The commands
// whose change spans an exchange (with the backend, the work gate) take their own lock from
// start to end, so that two of them never cross and the file ends as the last one left it.

#include <filesystem>

#include "core/config.h"
#include "platform/async_mutex.h"
#include "platform/runtime.h"

namespace zv::desktop {

class ConfigSaves {
 public:
  ConfigSaves(Runtime& runtime, std::filesystem::path path, ConfigEnv env)
      : models(runtime.executor()),
        work(runtime.executor()),
        sign_in(runtime.executor()),
        runtime_(runtime),
        path_(std::move(path)),
        env_(std::move(env)) {}

  // Writes `config` to the app's file.
  Awaitable<Result<void>> save(AgentConfig config) const {
    auto job = [this, config = std::move(config)] { return config.save(path_, env_); };
    // Named first: see Note [g++ 12 aggregates].
    auto saving = run_blocking(runtime_.blocking_pool(), std::move(job));
    co_return co_await std::move(saving);
  }

  // One save of the advertised models at a time, so that the file and the backend end up with
  // the same list and the latest key. Taken before the agent slot.
  AsyncMutex models;
  // One save of the work conditions at a time, from the gate to the file, so that the gate and
  // the file end with the same conditions.
  AsyncMutex work;
  // One sign-in or account registration at a time, so that the later token is the one kept;
  // the configuration lock is not held across the exchange with the backend.
  AsyncMutex sign_in;

 private:
  Runtime& runtime_;
  const std::filesystem::path path_;
  const ConfigEnv env_;
};

}  // namespace zv::desktop
