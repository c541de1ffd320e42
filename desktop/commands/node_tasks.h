#pragma once

// The node's own task list from the backend, which the Dashboard's recent tasks and the
// Wallet's earnings both come from.

#include <optional>
#include <string>

#include "desktop/commands/app_state.h"
#include "node/backend_client.h"

namespace zv::desktop {

// The node's key and the backend's address as the configuration holds them now.
struct NodeKey {
  std::optional<std::string> api_key;
  std::string backend_url;
};
// Read under the configuration lock, which is never held across the request.
Awaitable<NodeKey> read_node_key(AppState& state);

// GET the node's latest `limit` tasks with its key (which must be set), within 5 s.
Awaitable<Result<NodeTasksReply>> fetch_node_tasks(Executor ex, const NodeKey& key,
                                                   unsigned limit);

// Why the list could not be had, for the page: the request and every cause when no answer
// came, else "HTTP N".
std::string failure_text(const Result<NodeTasksReply>& reply);

// {tasks: [], stats: {}}: no tasks to show.
json empty_tasks();

}  // namespace zv::desktop
