#pragma once

// Starting the agent from the window: the one start sequence that every path shares (the
// command, the automatic start at launch, the start after onboarding).

#include <string>
#include <utility>

#include "desktop/commands/app_context.h"
#include "node/events.h"

namespace zv::desktop {

// The window's name and payload of an agent event ("ws:connected", "task:assigned" with the
// task's body, ...); a backend message of another type keeps its type and body.
std::pair<std::string, json> map_event(const AgentEvent& event);

// The one way the desktop starts the agent. Holds the agent slot for its whole run, so
// concurrent callers queue and the later ones find the agent and return at once without a
// second "agent:started". The error is the failing step's, with every cause below it.
Awaitable<Result<void>> start_agent(AppContext& app);
// Runs start_agent until it succeeds: each failure writes "[agent] <label> failed: E" to
// standard error and emits "agent:error" with {"error": E}, E being the error's whole chain;
// the next try follows after a jittered back-off (5 s doubling to 5 min), or at once when
// agent_reconnect asks for it. A node whose network or backend was not there at login thus
// comes online by itself.
Awaitable<void> start_agent_in_background(AppContext& app, std::string label);

}  // namespace zv::desktop
