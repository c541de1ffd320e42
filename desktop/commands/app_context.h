#pragma once

// What every command works with: the runtime, the shared state, the sink of the page's events,
// the local engine the window manages, where the start-at-login entry goes and the watcher
// that tells the operator when the node is offline. One AppContext lives as long as the app;
// commands take it by reference.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/work_gate.h"
#include "core/config.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/command_table.h"
#include "desktop/commands/offline_watcher.h"
#include "machine/ollama_setup.h"
#include "machine/system_info.h"
#include "platform/async_mutex.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/sysprobe.h"
#include "platform/task.h"

namespace zv::desktop {

struct MachineCommandsOptions {
  MachineCommandsOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  // The local engine the window commands manage, whatever address the agent is configured with.
  std::string engine_url = "http://127.0.0.1:11434";
  OllamaSetup::Options engine;
};

// The start-at-login entry: what it starts and where the per-user folders are.
struct AutostartOptions {
  AutostartOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  // The program the entry starts, an absolute path; empty when it could not be told.
  std::filesystem::path program;
  // Where XDG_CONFIG_HOME and HOME are read.
  PathEnv paths;
};

struct AppContext {
  AppContext(Runtime& rt, std::filesystem::path config_path, AgentConfig initial, ConfigEnv env,
             std::shared_ptr<EventSink> sink, MachineCommandsOptions options,
             AutostartOptions autostart_options, std::shared_ptr<OfflineWatcher> watcher)
      : runtime(rt),
        state(rt.executor(), std::move(config_path), std::move(initial), std::move(env)),
        events(std::move(sink)),
        machine(std::move(options)),
        autostart(std::move(autostart_options)),
        offline(std::move(watcher)),
        machine_hardware(std::make_shared<HardwareCache>(make_system_probe())),
        probe(machine_hardware->probe()),
        models_save_lock(rt.executor()),
        engine_start_lock(rt.executor()),
        engine_install_lock(rt.executor()),
        work_save_lock(rt.executor()),
        autostart_lock(rt.executor()),
        auth_lock(rt.executor()) {}

  Runtime& runtime;
  AppState state;
  const std::shared_ptr<EventSink> events;
  const MachineCommandsOptions machine;
  const AutostartOptions autostart;
  // Fed with every start, the connection's ups and downs and the operator's stop; never null.
  const std::shared_ptr<OfflineWatcher> offline;
  // This machine's hardware, detected once for the pages and every agent start (see
  // HardwareCache), and the probe it reads the system with.
  const std::shared_ptr<HardwareCache> machine_hardware;
  const std::shared_ptr<SystemProbe> probe;
  // One save of the advertised models at a time from start to end, so that the file and the
  // backend end up with the same list and the latest key. Taken before the agent slot; no
  // other command takes it.
  AsyncMutex models_save_lock;
  // One start of the local engine at a time (the launch's and the pages'): a start that waited
  // finds the engine running and starts no second server.
  AsyncMutex engine_start_lock;
  // One installation of the engine at a time. A request that came while one ran answers with
  // that one's outcome rather than downloading the engine again (two clicks, two windows).
  AsyncMutex engine_install_lock;
  std::atomic<std::uint64_t> engine_installs_finished{0};
  json last_engine_install;  // guarded by engine_install_lock
  // When the node takes work: the operator's pause and the configuration's conditions. Set
  // once the app is created; every agent start is given it.
  std::shared_ptr<WorkGate> work;
  // One save of the work conditions at a time, from the gate to the file, so that the gate
  // and the file end with the same conditions. No other command takes it.
  AsyncMutex work_save_lock;

  // One change of the start-at-login entry at a time, so that each answer tells the entry as
  // that change left it.
  AsyncMutex autostart_lock;

  // The wait of a start that failed and is tried again; agent_reconnect cuts it short.
  std::mutex retry_mutex;
  std::shared_ptr<asio::steady_timer> retry_wait;  // guarded by retry_mutex

  // Starts `task`, which may refer to this context, as one of the app's own tasks: the app
  // stops them and waits for them before the context goes away.
  void run_in_background(Awaitable<void> task, std::string name) {
    std::lock_guard lock(background_mutex);
    std::erase_if(background, [](const TaskHandle& t) { return t.finished(); });
    background.push_back(spawn(runtime.executor(), std::move(task), std::move(name)));
  }
  std::mutex background_mutex;
  std::vector<TaskHandle> background;  // guarded by background_mutex

  // Writes `config` to the app's file on the blocking pool: a save syncs to disk and may wait
  // for the credential store, which must never hold up a runtime thread.
  Awaitable<Result<void>> save_config(AgentConfig config) const {
    auto job = [this, config = std::move(config)] {
      return config.save(state.config_path, state.env);
    };
    // Named first: see Note [g++ 12 aggregates].
    auto saving = run_blocking(runtime.blocking_pool(), std::move(job));
    co_return co_await std::move(saving);
  }

  // Sign-ins and account registrations run one at a time, so that the later token is the one
  // kept; the configuration lock is not held across their exchange with the backend.
  AsyncMutex auth_lock;

  // Blocking on the first call: call it on the blocking pool.
  HardwareSpecs hardware() { return machine_hardware->get(); }

  // A client of the local engine for one command.
  [[nodiscard]] OllamaSetup local_engine() const {
    return OllamaSetup(runtime.executor(), runtime.blocking_pool(), machine.engine_url,
                       machine.engine);
  }
};

}  // namespace zv::desktop
