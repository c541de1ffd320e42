#pragma once

// The Wallet page and the dashboard's task list. The node runs in the backend's free mode:
// nothing is staked and nothing needs to be, so the wallet answers are fixed; rewards and the
// recent tasks come from the backend's task list for this node.

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// Read from the body of the backend's task list, whatever its shape: the node's total reward
// (0 when the body has none), and the part the dashboard shows ({tasks, stats} when the body
// has no `data`).
double total_reward_of(const json& body);
json recent_tasks_of(json body);

Awaitable<Result<json>> wallet_get_native_balance(AppContext& app, json args);
Awaitable<Result<json>> wallet_request_faucet_gas(AppContext& app, json args);
Awaitable<Result<json>> wallet_get_info(AppContext& app, json args);
Awaitable<Result<json>> wallet_get_stake_info(AppContext& app, json args);
// {ok: true, data: {totalEarned}}: the backend's total reward for the node, 0 when it has no
// key; {ok: false, error} when the list cannot be had (no answer, or the status "HTTP N").
Awaitable<Result<json>> wallet_get_reward_stats(AppContext& app, json args);
// The backend's latest 20 tasks of the node ({tasks, stats}), with "error" when the list
// cannot be had.
Awaitable<Result<json>> dashboard_get_recent_tasks(AppContext& app, json args);

}  // namespace zv::desktop
