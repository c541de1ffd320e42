#pragma once

// The node as the page asks for it: its status, starting it, reconnecting it now, and the
// values it runs with.

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// agent_ping: "pong".
Awaitable<Result<json>> agent_ping(AppContext& app, json args);
// agent_get_status: {nodeId, nodeName, wsConnected, apiKey (whether one is kept),
// onboardingCompleted}.
Awaitable<Result<json>> agent_get_status(AppContext& app, json args);
// agent_get_current_state: {wsConnected, meta: {version}, nodeId, nodeName}, for a page that
// reloads.
Awaitable<Result<json>> agent_get_current_state(AppContext& app, json args);
// agent_get_runtime_config: the values the node runs with (or will start with), as the page
// shows them: {maxConcurrentTasks, taskTimeoutSeconds, heartbeatIntervalSeconds} within their
// running bounds, backendUrl without trailing "/", and agentRunning when it is known without
// waiting for a start in progress.
Awaitable<Result<json>> agent_get_runtime_config(AppContext& app, json args);
// agent_start: starts the agent unless it runs ({success: true}); a failure rejects the call
// with the whole chain of its causes.
Awaitable<Result<json>> agent_start(AppContext& app, json args);
// agent_reconnect: with a running agent, a new connection at once; without one, a start now,
// cutting short the wait for the next try ({ok: true}).
Awaitable<Result<json>> agent_reconnect(AppContext& app, json args);

}  // namespace zv::desktop
