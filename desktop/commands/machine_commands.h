#pragma once

#include <memory>
#include <string>

#include "desktop/commands/command_table.h"
#include "machine/ollama_setup.h"
#include "platform/runtime.h"

namespace zv::desktop {

struct MachineCommandsOptions {
  MachineCommandsOptions() {}  // NOLINT: see Runtime::Options
  // The local engine the window commands manage, whatever address the agent is configured with.
  std::string engine_url = "http://127.0.0.1:11434";
  OllamaSetup::Options engine;
};

// onboarding_get_hardware, dashboard_get_hardware_specs, dashboard_get_system_metrics,
// onboarding_recommend_models, onboarding_check_ollama, onboarding_pull_model,
// onboarding_install_engine, dashboard_get_ollama_status, models_list.
void add_machine_commands(CommandTable& table, Runtime& runtime, std::shared_ptr<EventSink> events,
                          MachineCommandsOptions options);

}  // namespace zv::desktop
