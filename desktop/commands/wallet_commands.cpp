/*
 * Answers the Wallet page's commands. Four of them return constants and touch neither the app nor
 * the network. The reward figure is the one that does work: it reads the node key from the app's
 * state, then asks the backend for that node's tasks.
 */
#include "desktop/commands/wallet_commands.h"

#include "desktop/commands/node_tasks.h"

namespace zv::desktop {

// Amounts in the fixed answers are text, whereas totalEarned further down is a number.
Awaitable<Result<json>> wallet_get_native_balance(AppContext&, json) {
  co_return json{{"ok", true}, {"data", {{"freeMode", true}, {"balance", "0"}}}};
}

Awaitable<Result<json>> wallet_request_faucet_gas(AppContext&, json) {
  co_return json{{"ok", true}, {"data", {{"amountEth", "0"}}}};
}

Awaitable<Result<json>> wallet_get_info(AppContext&, json) { co_return json{{"address", nullptr}}; }

Awaitable<Result<json>> wallet_get_stake_info(AppContext&, json) {
  co_return json{{"ok", true},
                 {"data",
                  {{"enabled", false},
                   {"freeMode", true},
                   {"amount", "0"},
                   {"unstakeAmount", "0"},
                   {"unstakeRequestTime", 0},
                   {"unstakeUnlockAt", 0},
                   {"isEligible", true},
                   {"minimumStake", "0"},
                   {"unstakeCooldownSeconds", 0},
                   {"tokenBalance", "0"},
                   {"allowance", "0"},
                   {"walletAddress", nullptr}}}};
}

Awaitable<Result<json>> wallet_get_reward_stats(AppContext& app, json) {
  const NodeKey key = co_await read_node_key(app.state);
  auto answer = [](double total) { return json{{"ok", true}, {"data", {{"totalEarned", total}}}}; };
  // An empty key still counts as present: the backend decides what it is worth.
  if (!key.api_key) co_return answer(0);
  // A failed load says so: the page shows the reason rather than earnings of 0.
  auto reply = co_await fetch_node_tasks(app.runtime.executor(), key, 100);
  // No reply at all and a reply whose ok is false share this answer. It travels inside a
  // successful result, so the page has to look at ok.
  if (!reply || !reply->ok) co_return json{{"ok", false}, {"error", failure_text(reply)}};
  // An unreadable list is an Error instead, which answer_call turns into a rejected call.
  if (reply->unreadable) co_return Error(reply->unreadable->top());
  co_return answer(reply->total_reward);
}

}  // namespace zv::desktop
