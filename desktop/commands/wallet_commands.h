#pragma once

// The Wallet page and the dashboard's task list. The node runs in the backend's free mode:
// nothing is staked and nothing needs to be, so the wallet answers are fixed; rewards and the
// recent tasks come from the backend's task list for this node.

#include "desktop/commands/app_context.h"

namespace zv::desktop {

Awaitable<Result<json>> wallet_get_native_balance(AppContext& app, json args);
Awaitable<Result<json>> wallet_request_faucet_gas(AppContext& app, json args);
Awaitable<Result<json>> wallet_get_info(AppContext& app, json args);
Awaitable<Result<json>> wallet_get_stake_info(AppContext& app, json args);
// {ok: true, data: {totalEarned}}: the backend's total reward for the node, 0 when it has no
// key or the list cannot be had.
Awaitable<Result<json>> wallet_get_reward_stats(AppContext& app, json args);
// The backend's latest 20 tasks of the node ({tasks, stats}), with "error" when the list
// cannot be had.
Awaitable<Result<json>> dashboard_get_recent_tasks(AppContext& app, json args);

}  // namespace zv::desktop
