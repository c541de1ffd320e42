#pragma once

// The Wallet page. The node runs in the backend's free mode: nothing is staked and nothing needs
// to be, so the wallet answers are fixed; the earnings come from the backend's task list for
// this node.

#include "desktop/commands/app_context.h"

namespace zv::desktop {

Awaitable<Result<json>> wallet_get_native_balance(AppContext& app, json args);
Awaitable<Result<json>> wallet_request_faucet_gas(AppContext& app, json args);
Awaitable<Result<json>> wallet_get_info(AppContext& app, json args);
Awaitable<Result<json>> wallet_get_stake_info(AppContext& app, json args);
// {ok: true, data: {totalEarned}}: the backend's total reward for the node, 0 when it has no
// key; {ok: false, error} when the list cannot be had (no answer, or the status "HTTP N").
Awaitable<Result<json>> wallet_get_reward_stats(AppContext& app, json args);

}  // namespace zv::desktop
