#pragma once

// The node's status as the page asks for it, and the one way events reach the page's
// "agent:event" channel.

#include <string_view>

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

// {"event": name, "payload": payload} on "agent:event".
void emit_agent_event(EventSink& sink, std::string_view name, json payload);

}  // namespace zv::desktop
