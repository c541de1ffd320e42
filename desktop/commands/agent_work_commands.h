#pragma once

// When the node works: the operator's pause and resume, and the conditions kept in the
// configuration. Every command answers the work state in its one text form (see
// work_state_json); each change of it also reaches the page as "work:state".

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// agent_get_work_state: the state now.
Awaitable<Result<json>> agent_get_work_state(AppContext& app, json args);
// agent_pause / agent_resume: the operator's pause on or off, at once, whether or not the agent
// runs; it lives as long as the program (a restart works again).
Awaitable<Result<json>> agent_pause(AppContext& app, json args);
Awaitable<Result<json>> agent_resume(AppContext& app, json args);
// agent_save_work_conditions {schedule, pauseOnBattery, userIdleMinutes, maxCpuLoad,
// maxGpuTemperature}: checked as the configuration file is, saved, then applied at once. A bad
// value or a file that cannot be written rejects the call with the reason and changes nothing.
Awaitable<Result<json>> agent_save_work_conditions(AppContext& app, json args);

}  // namespace zv::desktop
