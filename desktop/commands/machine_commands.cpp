/*
 * Answers the page's questions about this machine and its local engine, and registers the handlers
 * in the command table. The handlers share one state object holding the runtime, the event sink,
 * the options and the probe. Hardware, metrics and recommendation handlers send their probing to
 * the blocking pool, while engine handlers build a client of their own and await it. Pull and
 * install also stream progress to the page before they give their final answer.
 */
#include "desktop/commands/machine_commands.h"

#include "machine/system_info.h"
#include "platform/sysprobe.h"

namespace zv::desktop {

namespace {

// Shared by the registered handlers. The runtime is a plain pointer, so it must outlive the
// command table and any command still running.
struct Machine {
  Runtime* runtime = nullptr;
  std::shared_ptr<EventSink> events;
  MachineCommandsOptions options;
  std::shared_ptr<SystemProbe> probe = make_system_probe();
};

// Progress goes straight to the page under the event name the setup chose.
class PageProgress final : public ProgressSink {
 public:
  explicit PageProgress(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  void emit(std::string_view event, const json& payload) override { events_->emit(event, payload); }

 private:
  std::shared_ptr<EventSink> events_;
};

// Builds a separate client for one command, so commands share no client state, only the configured
// address and options.
OllamaSetup make_setup(const Machine& m) {
  return OllamaSetup(m.runtime->executor(), m.runtime->blocking_pool(), m.options.engine_url,
                     m.options.engine);
}

// Detection waits for a helper program, so it runs where blocking is allowed.
Awaitable<Result<json>> hardware(std::shared_ptr<Machine> m) {
  // The job holds its own reference to the probe, which keeps the probe alive while a pool thread
  // uses it.
  auto job = [probe = m->probe] { return hardware_json(detect_hardware(*probe)); };
  co_return co_await run_blocking(m->runtime->blocking_pool(), job);
}

Awaitable<Result<json>> system_metrics(std::shared_ptr<Machine> m) {
  // Load and hardware are read in the same job, so one trip to the pool yields both halves of the
  // answer.
  auto job = [probe = m->probe] {
    const SystemMetrics metrics = sample_metrics(*probe);
    const HardwareSpecs specs = detect_hardware(*probe);
    return system_metrics_answer(metrics, specs, probe->cpus_online());
  };
  co_return co_await run_blocking(m->runtime->blocking_pool(), job);
}

Awaitable<Result<json>> recommend(std::shared_ptr<Machine> m) {
  auto job = [probe = m->probe] { return recommend_answer(recommend_model(*probe)); };
  co_return co_await run_blocking(m->runtime->blocking_pool(), job);
}

Awaitable<Result<json>> check_ollama(std::shared_ptr<Machine> m) {
  OllamaSetup setup = make_setup(*m);
  const OllamaState state = co_await setup.status();
  co_return check_ollama_answer(state);
}

Awaitable<Result<json>> ollama_status(std::shared_ptr<Machine> m) {
  OllamaSetup setup = make_setup(*m);
  const OllamaState state = co_await setup.status();
  // Starts as a failure, so an engine that is not running is reported without asking it for a
  // model list.
  Result<std::vector<ModelInfo>> listed = Error("not running");
  if (state.running()) listed = co_await setup.list_models();
  co_return dashboard_ollama_answer(state, listed);
}

Awaitable<Result<json>> list_models(std::shared_ptr<Machine> m) {
  OllamaSetup setup = make_setup(*m);
  auto listed = co_await setup.list_models();
  co_return models_list_answer(listed);
}

Awaitable<Result<json>> pull(std::shared_ptr<Machine> m, json args) {
  // The object test comes first because the lookups after it need an object. Bad arguments reject
  // the command, whereas a failed pull is turned into an ordinary answer by outcome_answer.
  if (!args.is_object() || !args.contains("model") || !args["model"].is_string()) {
    co_return Error("model is required");
  }
  OllamaSetup setup = make_setup(*m);
  // Lives in the coroutine's frame, so it stays valid until the awaited pull has finished.
  PageProgress progress(m->events);
  auto outcome = co_await setup.pull(args["model"].get<std::string>(), progress);
  co_return outcome_answer(outcome);
}

Awaitable<Result<json>> install(std::shared_ptr<Machine> m) {
  OllamaSetup setup = make_setup(*m);
  PageProgress progress(m->events);
  auto outcome = co_await setup.install(progress);
  co_return outcome_answer(outcome);
}

}  // namespace

void add_machine_commands(CommandTable& table, Runtime& runtime, std::shared_ptr<EventSink> events,
                          MachineCommandsOptions options) {
  // Each handler captures this pointer and passes a copy to its coroutine, so the state outlives
  // the table entry if a command is still suspended.
  auto m = std::make_shared<Machine>();
  m->runtime = &runtime;
  m->events = std::move(events);
  m->options = std::move(options);
  table.add("onboarding_get_hardware", [m](const json&) { return hardware(m); });
  table.add("dashboard_get_hardware_specs", [m](const json&) { return hardware(m); });
  table.add("dashboard_get_system_metrics", [m](const json&) { return system_metrics(m); });
  table.add("onboarding_recommend_models", [m](const json&) { return recommend(m); });
  table.add("onboarding_check_ollama", [m](const json&) { return check_ollama(m); });
  table.add("dashboard_get_ollama_status", [m](const json&) { return ollama_status(m); });
  table.add("models_list", [m](const json&) { return list_models(m); });
  // The handler receives the arguments by reference, but the coroutine takes them by value and so
  // keeps its own copy across suspensions.
  table.add("onboarding_pull_model", [m](const json& args) { return pull(m, args); });
  table.add("onboarding_install_engine", [m](const json&) { return install(m); });
}

}  // namespace zv::desktop
