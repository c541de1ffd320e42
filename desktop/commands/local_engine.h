#pragma once

// The local engine that the window manages, whatever address the agent is configured with:
// one start and one installation at a time, whoever asks (the launch, the onboarding wizard,
// the dashboard, a second window).

#include <atomic>
#include <cstdint>
#include <string>

#include "machine/ollama_setup.h"
#include "platform/async_mutex.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace zv::desktop {

struct LocalEngineOptions {
  LocalEngineOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  std::string engine_url = "http://127.0.0.1:11434";
  OllamaSetup::Options engine;
};

class LocalEngine {
 public:
  LocalEngine(Runtime& runtime, LocalEngineOptions options)
      : runtime_(runtime),
        options_(std::move(options)),
        start_lock_(runtime.executor()),
        install_lock_(runtime.executor()) {}

  // A client of the engine for one command.
  [[nodiscard]] OllamaSetup client() const {
    return OllamaSetup(runtime_.executor(), runtime_.blocking_pool(), options_.engine_url,
                       options_.engine);
  }

  // Starts the installed engine that is not running. A start that waited for another finds
  // the engine running and starts no second server.
  Awaitable<Result<void>> start();
  // Starts it only when it is installed and nothing started it (after a reboot, the per-user
  // engine), as the launch does before the agent lists its models.
  Awaitable<Result<void>> start_if_installed();

  // Installs the engine with progress to `progress`, and answers {success} or {success: false,
  // error}. A request that came while an installation ran answers with that one's outcome
  // rather than downloading the engine again (two clicks, two windows).
  Awaitable<json> install(ProgressSink& progress);

 private:
  Runtime& runtime_;
  const LocalEngineOptions options_;
  AsyncMutex start_lock_;
  AsyncMutex install_lock_;
  std::atomic<std::uint64_t> installs_finished_{0};
  json last_install_;  // guarded by install_lock_
};

}  // namespace zv::desktop
