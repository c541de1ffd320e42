#include "agent/machine_options.h"

#include "machine/ollama_setup.h"

namespace zv {

namespace {

Awaitable<Result<std::vector<std::string>>> list_engine_models(Executor ex,
                                                               asio::thread_pool* pool,
                                                               std::string url) {
  OllamaSetup setup(std::move(ex), *pool, std::move(url));
  auto models = co_await setup.list_models();
  if (!models) co_return std::move(models).error();
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.name);
  co_return names;
}

}  // namespace

Agent::Options machine_agent_options(Runtime& runtime, std::shared_ptr<HardwareCache> hardware) {
  Agent::Options o;
  if (!hardware) hardware = std::make_shared<HardwareCache>(make_system_probe());
  auto probe = hardware->probe();
  o.probe = probe;
  o.detect_hardware = [hardware]() -> std::optional<HardwareSummary> {
    const HardwareSpecs specs = hardware->get();
    HardwareSummary s;
    s.cpu = specs.cpu;
    s.gpu = specs.gpu;
    s.memory = specs.memory;
    s.gpu_memory = specs.gpu_memory;
    return s;
  };
  Executor ex = runtime.executor();
  asio::thread_pool* pool = &runtime.blocking_pool();
  o.list_models = [ex, pool](std::string url) { return list_engine_models(ex, pool, std::move(url)); };
  o.sample_machine = [probe]() -> Result<MachineSample> {
    const SystemMetrics m = sample_metrics(*probe);
    MachineSample s;
    s.cpu_percent = m.cpu_percent;
    s.memory_percent = m.memory_percent;
    s.load_avg = m.load_avg_1;
    s.uptime = m.uptime;
    return s;
  };
  return o;
}

}  // namespace zv
