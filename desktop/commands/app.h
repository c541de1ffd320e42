#pragma once

// The desktop program's native side without its window: the shared application state, the
// command table the page calls, the setup hook that greets the page and starts the agent
// when onboarding was completed on an earlier run, and the watcher of the node's connection.

#include <filesystem>
#include <memory>
#include <optional>

#include "agent/work_gate.h"
#include "core/config.h"
#include "desktop/commands/app_context.h"
#include "desktop/commands/command_table.h"
#include "platform/runtime.h"

namespace zv::desktop {

class DesktopApp {
 public:
  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    // Where config.json lives; empty: the per-user default.
    std::filesystem::path config_path;
    // Delay between the setup hook and "agent:meta" (and the automatic start after it).
    std::chrono::milliseconds meta_delay{500};
    // The outside world for loading and saving the configuration; tests replace it.
    ConfigEnv config_env;
    // The local engine the window's engine and model commands manage.
    LocalEngineOptions machine;
    // The start-at-login entry; an empty program stands for this process's own executable.
    AutostartOptions autostart;
    // Told when the node has been offline for `offline_notice_after` and when it is back
    // (see OfflineWatcher); null: nobody is told.
    std::shared_ptr<Notifier> notifier;
    Clock::duration offline_notice_after = OfflineWatcher::kDefaultLimit;
    // Where the work gate reads the machine (nullopt: this machine), and how often and how
    // long a condition must hold; its changes go to the page as "work:state".
    std::optional<WorkSources> work_sources;
    WorkGate::Options work_gate;
  };

  // Loads the configuration (defaults on any failure) and builds every command. `events`
  // must stay valid for the life of the app. The app must be shut down (or destroyed) while
  // its runtime still runs.
  static std::shared_ptr<DesktopApp> create(Runtime& runtime, std::shared_ptr<EventSink> events,
                                            Options options = Options());
  // Calls shutdown() when it has not run yet.
  ~DesktopApp();

  // Stops the app's own tasks (the greeting, starts and their retries) and the agent, and
  // waits up to `limit` for them to end, so that nothing still running refers to the app's
  // state once it is gone. Call from outside the runtime's threads, before the runtime shuts
  // down; later calls do nothing.
  void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

  [[nodiscard]] const CommandTable& commands() const;
  // The setup hook: call once from the UI thread when the window is ready. Reads the
  // onboarding flag (blocking briefly on the configuration lock) and spawns the start-up task.
  void setup();

  [[nodiscard]] AppState& state();

 private:
  DesktopApp() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::desktop
