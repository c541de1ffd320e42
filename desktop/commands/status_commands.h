#pragma once

#include "desktop/commands/app_state.h"
#include "desktop/commands/command_table.h"

namespace zv::desktop {

// agent_ping, agent_get_status, agent_get_current_state.
void add_status_commands(CommandTable& table, AppState& state);

// {"event": name, "payload": payload} on "agent:event".
void emit_agent_event(EventSink& sink, std::string_view name, json payload);

}  // namespace zv::desktop
