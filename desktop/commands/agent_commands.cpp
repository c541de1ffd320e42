#include "desktop/commands/agent_commands.h"

#include "agent/agent.h"
#include "desktop/commands/agent_start.h"
#include "desktop/commands/answers.h"

#include "platform/text.h"
#include "platform/url.h"
#include "platform/version.h"

namespace zv::desktop {

namespace {

struct ConfigView {
  std::optional<std::string> node_id;
  std::string node_name;
  bool has_api_key = false;
  bool onboarding_completed = false;
};

// Reads the configuration, then the agent slot, one lock at a time: a start holds the slot
// for its whole run and takes the configuration inside it.
Awaitable<std::pair<ConfigView, bool>> read_status(AppState& state) {
  ConfigView view;
  {
    auto guard = co_await state.config_lock.lock();
    view.node_id = state.config.node_id;
    view.node_name = state.config.node_name;
    view.has_api_key = state.config.api_key.has_value();
    view.onboarding_completed = state.config.onboarding_completed;
  }
  bool running = false;
  {
    auto guard = co_await state.agent_lock.lock();
    running = state.agent != nullptr;
  }
  co_return std::make_pair(std::move(view), running);
}

}  // namespace

Awaitable<Result<json>> agent_ping(AppContext&, json) { co_return json("pong"); }

Awaitable<Result<json>> agent_get_status(AppContext& app, json) {
  auto [view, running] = co_await read_status(app.state);
  json out;
  out["nodeId"] = view.node_id ? json(*view.node_id) : json(nullptr);
  out["nodeName"] = view.node_name;
  out["wsConnected"] = running;
  out["apiKey"] = view.has_api_key;
  out["onboardingCompleted"] = view.onboarding_completed;
  co_return out;
}

Awaitable<Result<json>> agent_get_current_state(AppContext& app, json) {
  auto [view, running] = co_await read_status(app.state);
  json out;
  // The live connection, for a page that reloads: a held agent may be reconnecting.
  out["wsConnected"] = running && app.state.connected->load();
  out["meta"] = json{{"version", kProgramVersion}};
  out["nodeId"] = view.node_id ? json(*view.node_id) : json(nullptr);
  out["nodeName"] = view.node_name;
  co_return out;
}

Awaitable<Result<json>> agent_get_runtime_config(AppContext& app, json) {
  RunningLimits limits;
  std::string backend_url;
  {
    auto guard = co_await app.state.config_lock.lock();
    limits = running_limits(app.state.config);
    backend_url = address_for_display(trim_trailing_slashes(app.state.config.backend_url));
  }
  json out;
  out["maxConcurrentTasks"] = limits.max_concurrent_tasks;
  out["taskTimeoutSeconds"] = limits.task_timeout.count();
  out["heartbeatIntervalSeconds"] = limits.heartbeat_interval.count();
  out["backendUrl"] = std::move(backend_url);
  // A start holds the agent slot for as long as it takes; the page is not kept waiting.
  if (auto slot = app.state.agent_lock.try_lock()) out["agentRunning"] = app.state.agent != nullptr;
  co_return out;
}

Awaitable<Result<json>> agent_start(AppContext& app, json) {
  auto started = co_await start_agent(app);
  if (!started) co_return whole_for_page(started.error());
  co_return json{{"success", true}};
}

Awaitable<Result<json>> agent_reconnect(AppContext& app, json) {
  std::shared_ptr<Agent> agent;
  {
    auto slot = co_await app.state.agent_lock.lock();
    agent = app.state.agent;
  }
  if (agent) {
    auto reconnected = co_await agent->session()->reconnect_now();
    if (!reconnected) co_return whole_for_page(reconnected.error());
    co_return json{{"ok", true}};
  }
  // A start waiting for its next try goes now; it reports its own outcome as events.
  app.retry.cut_short();
  auto started = co_await start_agent(app);
  if (!started) co_return whole_for_page(started.error());
  co_return json{{"ok", true}};
}

}  // namespace zv::desktop
