#pragma once

// Starting the agent from the window: the one start sequence that every path shares (the
// command, the automatic start at launch, the start after onboarding).

#include <string>

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// The one way the desktop starts the agent. Holds the agent slot for its whole run, so
// concurrent callers queue and the later ones find the agent and return at once without a
// second "agent:started". The error is the failing step's top-level message.
Awaitable<Result<void>> start_agent(AppContext& app);
// Runs start_agent; on failure writes "[agent] <label> failed: E" to standard error and emits
// "agent:error" with {"error": E}.
Awaitable<void> start_agent_in_background(AppContext& app, std::string label);

// agent_start: {success: true}, or the start's error.
Awaitable<Result<json>> agent_start(AppContext& app, json args);

}  // namespace zv::desktop
