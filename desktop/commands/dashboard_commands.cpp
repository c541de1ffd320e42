/*
 * Answers the dashboard's calls about hardware, current load, the local engine and recent tasks.
 * Machine readings run as jobs on the blocking pool, while engine and backend requests are
 * awaited, and the results are shaped into JSON by shared answer helpers.
 */
#include "desktop/commands/dashboard_commands.h"

#include "desktop/commands/answers.h"
#include "desktop/commands/node_tasks.h"
#include "machine/system_info.h"

namespace zv::desktop {

// Detection and sampling wait for helper programs and timers, so they run where blocking is
// allowed.
Awaitable<Result<json>> dashboard_get_hardware_specs(AppContext& app, json) {
  auto job = [&app] { return hardware_answer(app.hardware()); };
  co_return co_await run_blocking(app.runtime.blocking_pool(), job);
}

Awaitable<Result<json>> dashboard_get_system_metrics(AppContext& app, json) {
  auto job = [&app] {
    const SystemMetrics metrics = sample_metrics(*app.probe);
    return system_metrics_answer(metrics, app.hardware(), app.probe->cpus_online());
  };
  co_return co_await run_blocking(app.runtime.blocking_pool(), job);
}

Awaitable<Result<json>> dashboard_get_ollama_status(AppContext& app, json) {
  OllamaSetup setup = app.engine.client();
  const OllamaState state = co_await setup.status();
  // This placeholder error reaches the answer when the engine is not running, since the models are
  // requested only from a running one.
  Result<std::vector<ModelInfo>> listed = Error("not running");
  if (state.running()) listed = co_await setup.list_models();
  co_return dashboard_ollama_answer(state, listed);
}

Awaitable<Result<json>> dashboard_start_engine(AppContext& app, json) {
  co_return outcome_answer(co_await app.engine.start());
}

Awaitable<Result<json>> dashboard_get_recent_tasks(AppContext& app, json) {
  const NodeKey key = co_await read_node_key(app.state);
  // Without a key there is nothing to ask with, so the list is empty and no request is sent.
  if (!key.api_key || key.api_key->empty()) co_return empty_tasks();
  auto reply = co_await fetch_node_tasks(app.runtime.executor(), key, 20);
  // A failed request still resolves, with an empty list plus an error text; only an unreadable
  // reply, below, rejects the call.
  if (!reply || !reply->ok) {
    json out = empty_tasks();
    out["error"] = failure_text(reply);
    co_return out;
  }
  if (reply->unreadable) co_return Error(reply->unreadable->top());
  if (!reply->data) co_return empty_tasks();
  co_return std::move(*reply->data);
}

}  // namespace zv::desktop
