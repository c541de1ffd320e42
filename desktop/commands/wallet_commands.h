#pragma once

#include "desktop/commands/app_state.h"
#include "desktop/commands/command_table.h"

namespace zv::desktop {

// wallet_get_native_balance, wallet_request_faucet_gas, wallet_get_info,
// wallet_get_stake_info, wallet_get_reward_stats, dashboard_get_recent_tasks.
void add_wallet_commands(CommandTable& table, AppState& state, Executor ex);

}  // namespace zv::desktop
