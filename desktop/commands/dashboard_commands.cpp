#include "desktop/commands/machine_commands.h"

#include "desktop/commands/answers.h"
#include "machine/system_info.h"

namespace zv::desktop {

namespace {

// Progress goes straight to the page under the event name the setup chose.
class PageProgress final : public ProgressSink {
 public:
  explicit PageProgress(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  void emit(std::string_view event, const json& payload) override { events_->emit(event, payload); }

 private:
  std::shared_ptr<EventSink> events_;
};

}  // namespace

// Detection and sampling wait for helper programs and timers, so they run where blocking is
// allowed.
Awaitable<Result<json>> hardware_specs(AppContext& app, json) {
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

Awaitable<Result<json>> onboarding_recommend_models(AppContext& app, json) {
  auto job = [probe = app.probe] { return recommend_answer(recommend_model(*probe)); };
  co_return co_await run_blocking(app.runtime.blocking_pool(), job);
}

Awaitable<Result<json>> onboarding_check_ollama(AppContext& app, json) {
  OllamaSetup setup = app.local_engine();
  const OllamaState state = co_await setup.status();
  co_return check_ollama_answer(state);
}

Awaitable<Result<json>> dashboard_get_ollama_status(AppContext& app, json) {
  OllamaSetup setup = app.local_engine();
  const OllamaState state = co_await setup.status();
  Result<std::vector<ModelInfo>> listed = Error("not running");
  if (state.running()) listed = co_await setup.list_models();
  co_return dashboard_ollama_answer(state, listed);
}

Awaitable<Result<json>> models_list(AppContext& app, json) {
  OllamaSetup setup = app.local_engine();
  auto listed = co_await setup.list_models();
  co_return models_list_answer(listed);
}

Awaitable<Result<json>> onboarding_pull_model(AppContext& app, json args) {
  if (!args.is_object() || !args.contains("model") || !args["model"].is_string()) {
    co_return Error("model is required");
  }
  OllamaSetup setup = app.local_engine();
  PageProgress progress(app.events);
  auto outcome = co_await setup.pull(args["model"].get<std::string>(), progress);
  co_return outcome_answer(outcome);
}

Awaitable<Result<json>> start_engine(AppContext& app, json) {
  auto one_at_a_time = co_await app.engine_start_lock.lock();
  OllamaSetup setup = app.local_engine();
  co_return outcome_answer(co_await setup.start_server());
}

Awaitable<Result<json>> onboarding_install_engine(AppContext& app, json) {
  const std::uint64_t finished_before = app.engine_installs_finished.load();
  auto one_at_a_time = co_await app.engine_install_lock.lock();
  if (app.engine_installs_finished.load() != finished_before) co_return app.last_engine_install;
  OllamaSetup setup = app.local_engine();
  PageProgress progress(app.events);
  auto outcome = co_await setup.install(progress);
  app.last_engine_install = outcome_answer(outcome);
  app.engine_installs_finished.fetch_add(1);
  co_return app.last_engine_install;
}

}  // namespace zv::desktop
