#include "desktop/commands/answers.h"

#include <cstdio>

#include "platform/text.h"

namespace zv::desktop {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

json hardware_answer(const HardwareSpecs& specs) {
  json cards = json::array();
  for (const auto& c : specs.cards) {
    const auto figure = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    cards.push_back(json{{"vendor", c.vendor},
                         {"name", c.name},
                         {"pciSlot", c.pci_slot},
                         {"driver", c.driver},
                         {"integrated", c.integrated},
                         {"memoryGb", c.memory_gb},
                         {"freeMemoryGb", figure(c.free_memory_gb)},
                         {"temperatureC", figure(c.temperature_c)}});
  }
  return json{{"cpu", specs.cpu},
              {"memory", specs.memory},
              {"gpu", specs.gpu},
              {"gpuMemory", specs.gpu_memory},
              {"cards", std::move(cards)}};
}

json system_metrics_answer(const SystemMetrics& metrics, const HardwareSpecs& specs,
                           unsigned cpus_online) {
  const double total = specs.memory;
  return json{{"cpuPercent", round1(metrics.cpu_percent)},
              {"cpuCores", cpus_online == 0 ? 1u : cpus_online},
              {"memoryTotalGb", total},
              {"memoryUsedGb", round1(total * metrics.memory_percent / 100.0)},
              {"memoryPercent", round1(metrics.memory_percent)}};
}

json check_ollama_answer(const OllamaState& state) {
  json models = json::array();
  if (state.running()) {
    for (const auto& name : state.models) models.push_back(json{{"name", name}, {"size", 0}});
  }
  return json{{"installed", state.kind != OllamaState::Kind::kNotInstalled},
              {"running", state.running()},
              {"models", std::move(models)}};
}

std::string size_human(std::uint64_t bytes) {
  if (bytes == 0) return "\xE2\x80\x94";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / kGiB);
  return buf;
}

json dashboard_ollama_answer(const OllamaState& state,
                             const Result<std::vector<ModelInfo>>& listed) {
  json models = json::array();
  if (!state.running()) {
    return json{{"installed", false}, {"running", false}, {"models", std::move(models)}};
  }
  if (listed.ok()) {
    for (const auto& m : *listed) {
      models.push_back(json{{"name", m.name}, {"size", m.size}, {"sizeHuman", size_human(m.size)}});
    }
  } else {
    for (const auto& name : state.models) {
      models.push_back(json{{"name", name}, {"size", 0}, {"sizeHuman", size_human(0)}});
    }
  }
  return json{{"installed", true}, {"running", true}, {"models", std::move(models)}};
}

json models_list_answer(const Result<std::vector<ModelInfo>>& listed) {
  json out = json::array();
  if (!listed.ok()) return out;
  for (const auto& m : *listed) {
    out.push_back(json{{"name", m.name}, {"size", m.size}, {"modified_at", m.modified_at}});
  }
  return out;
}

json recommend_answer(const ModelRecommendation& choice) {
  return json::array({json{{"name", choice.name},
                           {"size", choice.size},
                           {"reason", choice.reason},
                           {"recommended", true}}});
}

Error whole_for_page(const Error& error) { return Error(error.chain(), error.kind()); }

json outcome_answer(const Result<void>& outcome) {
  if (outcome.ok()) return json{{"success", true}};
  return json{{"success", false}, {"error", outcome.error().top()}};
}

}  // namespace zv::desktop
