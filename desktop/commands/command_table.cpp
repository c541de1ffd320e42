/*
 * Maps the names the page calls to the functions that do the work. A constant list pairs each name
 * with a plain function, and the constructor binds every pair to one app, which gives callables
 * that need only the JSON arguments. The table gains no entries after construction, so lookups
 * take no lock. A new command needs its header included here and a line in the list.
 */
#include "desktop/commands/command_table.h"

#include "desktop/commands/agent_autostart_commands.h"
#include "desktop/commands/agent_commands.h"
#include "desktop/commands/agent_work_commands.h"
#include "desktop/commands/app_context.h"
#include "desktop/commands/dashboard_commands.h"
#include "desktop/commands/models_commands.h"
#include "desktop/commands/onboarding_commands.h"
#include "desktop/commands/wallet_commands.h"

namespace zv::desktop {

namespace {

// Holds a view of a string literal and a function pointer, which lets the whole list be a
// compile-time constant.
struct Command {
  std::string_view name;
  CommandHandler handler;
};

// Every command the page can call, grouped by the prefix of its name (the page's channel).
constexpr Command kCommands[] = {
    // The node itself: agent_commands, agent_autostart_commands, agent_work_commands.
    {"agent_ping", agent_ping},
    {"agent_get_status", agent_get_status},
    {"agent_get_current_state", agent_get_current_state},
    {"agent_start", agent_start},
    {"agent_reconnect", agent_reconnect},
    {"agent_get_runtime_config", agent_get_runtime_config},
    {"agent_get_autostart", agent_get_autostart},
    {"agent_set_autostart", agent_set_autostart},
    {"agent_get_work_state", agent_get_work_state},
    {"agent_pause", agent_pause},
    {"agent_resume", agent_resume},
    {"agent_save_work_conditions", agent_save_work_conditions},
    // onboarding_commands.
    {"onboarding_get_state", onboarding_get_state},
    {"onboarding_login", onboarding_login},
    {"onboarding_register_account", onboarding_register_account},
    {"onboarding_complete", onboarding_complete},
    {"onboarding_get_hardware", onboarding_get_hardware},
    {"onboarding_recommend_models", onboarding_recommend_models},
    {"onboarding_check_ollama", onboarding_check_ollama},
    {"onboarding_pull_model", onboarding_pull_model},
    {"onboarding_install_engine", onboarding_install_engine},
    {"onboarding_start_engine", onboarding_start_engine},
    // dashboard_commands.
    {"dashboard_get_hardware_specs", dashboard_get_hardware_specs},
    {"dashboard_get_system_metrics", dashboard_get_system_metrics},
    {"dashboard_get_ollama_status", dashboard_get_ollama_status},
    {"dashboard_start_engine", dashboard_start_engine},
    {"dashboard_get_recent_tasks", dashboard_get_recent_tasks},
    // models_commands.
    {"models_list", models_list},
    {"models_overview", models_overview},
    {"models_save_supported", models_save_supported},
    // wallet_commands.
    {"wallet_get_native_balance", wallet_get_native_balance},
    {"wallet_request_faucet_gas", wallet_request_faucet_gas},
    {"wallet_get_info", wallet_get_info},
    {"wallet_get_stake_info", wallet_get_stake_info},
    {"wallet_get_reward_stats", wallet_get_reward_stats},
};

}  // namespace

CommandTable::CommandTable(AppContext& app) {
  for (const Command& c : kCommands) {
    // The app is captured by reference and the handler by value. Passing args on copies the JSON
    // into the handler's own parameter, so the caller's object need not outlive the call while the
    // command is suspended. emplace keeps the first of two equal names and drops the second
    // silently, so names in the list must be unique.
    table_.emplace(std::string(c.name),
                   [&app, handler = c.handler](const json& args) { return handler(app, args); });
  }
}

// Returns null for an unknown name. The pointer refers into the map and is valid as long as the
// table is; the transparent comparator finds a string_view without building a string.
const CommandFn* CommandTable::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

// Names come out in the map's sorted order, not in the order of the list above.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [name, fn] : table_) out.push_back(name);
  return out;
}

}  // namespace zv::desktop
