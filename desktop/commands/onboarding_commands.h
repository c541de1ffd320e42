#pragma once

#include "desktop/commands/agent_start.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/command_table.h"

namespace zv::desktop {

// onboarding_get_state, onboarding_login, onboarding_register_account, onboarding_complete.
void add_onboarding_commands(CommandTable& table, StartContext ctx);

}  // namespace zv::desktop
