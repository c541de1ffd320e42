#pragma once

// What every command works with: the runtime, the shared state (configuration and agent slot),
// the sink of the page's events, and one part per feature, each with its own state and locks:
// this machine's hardware, the local engine, the configuration saves, the wait between agent
// starts, the start-at-login entry, the work gate, the watcher that tells the operator when
// the node is offline, and the app's own tasks. One AppContext lives as long as the app;
// commands take it by reference.

#include <filesystem>
#include <memory>

#include "agent/work_gate.h"
#include "core/config.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/autostart_entry.h"
#include "desktop/commands/background_tasks.h"
#include "desktop/commands/config_saves.h"
#include "desktop/commands/event_sink.h"
#include "desktop/commands/local_engine.h"
#include "desktop/commands/offline_watcher.h"
#include "desktop/commands/start_retry.h"
#include "machine/system_info.h"
#include "platform/runtime.h"
#include "platform/sysprobe.h"

namespace zv::desktop {

struct AppContext {
  AppContext(Runtime& rt, std::filesystem::path config_path, AgentConfig initial, ConfigEnv env,
             std::shared_ptr<EventSink> sink, LocalEngineOptions engine_options,
             AutostartOptions autostart_options, std::shared_ptr<OfflineWatcher> watcher)
      : runtime(rt),
        state(rt.executor(), config_path, std::move(initial), env),
        events(std::move(sink)),
        offline(std::move(watcher)),
        machine_hardware(std::make_shared<HardwareCache>(make_system_probe())),
        probe(machine_hardware->probe()),
        engine(rt, std::move(engine_options)),
        saves(rt, std::move(config_path), std::move(env)),
        autostart(rt, std::move(autostart_options)),
        background(rt.executor()) {}

  Runtime& runtime;
  AppState state;
  const std::shared_ptr<EventSink> events;
  // Fed with every start, the connection's ups and downs and the operator's stop; never null.
  const std::shared_ptr<OfflineWatcher> offline;
  // This machine's hardware, detected once for the pages and every agent start (see
  // HardwareCache), and the probe it reads the system with.
  const std::shared_ptr<HardwareCache> machine_hardware;
  const std::shared_ptr<SystemProbe> probe;
  LocalEngine engine;
  ConfigSaves saves;
  StartRetry retry;
  AutostartEntry autostart;
  // When the node takes work: the operator's pause and the configuration's conditions. Set
  // once the app is created; every agent start is given it.
  std::shared_ptr<WorkGate> work;
  BackgroundTasks background;

  // Blocking on the first call: call it on the blocking pool.
  HardwareSpecs hardware() { return machine_hardware->get(); }
};

}  // namespace zv::desktop
