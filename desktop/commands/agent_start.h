#pragma once

#include <memory>
#include <string>

#include "desktop/commands/app_state.h"
#include "desktop/commands/command_table.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::desktop {

// What every path that starts the agent needs. All three pointers outlive the app's tasks.
struct StartContext {
  Runtime* runtime = nullptr;
  AppState* state = nullptr;
  std::shared_ptr<EventSink> events;
};

// The one way the desktop starts the agent. Holds the agent slot for its whole run, so
// concurrent callers queue and the later ones find the agent and return at once without a
// second "agent:started". The error is the failing step's top-level message.
Awaitable<Result<void>> start_agent(StartContext ctx);

// Runs start_agent; on failure writes "[agent] <label> failed: E" to standard error and emits
// "agent:error" with {"error": E}.
Awaitable<void> start_agent_in_background(StartContext ctx, std::string label);

// agent_start.
void add_agent_start_command(CommandTable& table, StartContext ctx);

}  // namespace zv::desktop
