#pragma once

// The Dashboard's view of this machine and the node: hardware and load, the local engine's
// state and models (and starting it), and the node's latest tasks as the backend lists them.

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// dashboard_get_hardware_specs: {cpu, memory, gpu, gpuMemory}.
Awaitable<Result<json>> dashboard_get_hardware_specs(AppContext& app, json args);
Awaitable<Result<json>> dashboard_get_system_metrics(AppContext& app, json args);
Awaitable<Result<json>> dashboard_get_ollama_status(AppContext& app, json args);
// dashboard_start_engine: starts the installed engine that is not running ({success} or
// {success: false, error}).
Awaitable<Result<json>> dashboard_start_engine(AppContext& app, json args);
// The backend's latest 20 tasks of the node ({tasks, stats}), with "error" when the list
// cannot be had.
Awaitable<Result<json>> dashboard_get_recent_tasks(AppContext& app, json args);

}  // namespace zv::desktop
