/*
 * Reads the node's key and backend address under the configuration lock, then fetches the task
 * list from that copy without the lock, so a slow backend does not hold up other users of the
 * configuration.
 */
#include "desktop/commands/node_tasks.h"

namespace zv::desktop {

namespace {

constexpr std::chrono::seconds kTaskListTimeout{5};

}  // namespace

Awaitable<NodeKey> read_node_key(AppState& state) {
  auto guard = co_await state.config_lock.lock();
  co_return NodeKey{state.config.api_key, state.config.backend_url};
}

// The key is taken by reference, so the caller must keep it alive until the awaited request ends.
Awaitable<Result<NodeTasksReply>> fetch_node_tasks(Executor ex, const NodeKey& key,
                                                   unsigned limit) {
  HttpClient::Options options;
  options.timeout = kTaskListTimeout;
  BackendClient backend(std::move(ex), key.backend_url, options);
  co_return co_await backend.node_tasks(*key.api_key, limit);
}

std::string failure_text(const Result<NodeTasksReply>& reply) {
  if (!reply) return reply.error().chain();
  return "HTTP " + std::to_string(reply->status);
}

json empty_tasks() { return json{{"tasks", json::array()}, {"stats", json::object()}}; }

}  // namespace zv::desktop
