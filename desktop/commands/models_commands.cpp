#include "desktop/commands/models_commands.h"

#include <algorithm>

#include "agent/agent.h"
#include "desktop/commands/answers.h"

namespace zv::desktop {

namespace {

// How the page writes an installed model's name.
std::string page_name(std::string_view name) {
  constexpr std::string_view kLatest = ":latest";
  if (name.size() > kLatest.size() && name.substr(name.size() - kLatest.size()) == kLatest) {
    name.remove_suffix(kLatest.size());
  }
  return std::string(name);
}

void add_unique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// The operator's own choice as saved; without one, every installed model whose base name is
// advertised, in the page's form (advertised names that match no installed model stay as they
// are, so that a save keeps them).
json overview_answer(const Result<std::vector<ModelInfo>>& listed,
                     const std::vector<std::string>& advertised,
                     const std::optional<std::vector<std::string>>& chosen) {
  std::vector<std::string> selected;
  json active = nullptr;
  const std::vector<ModelInfo> none;
  const auto& installed = listed.ok() ? *listed : none;
  if (chosen) {
    selected = *chosen;
    if (!selected.empty()) active = selected.front();
  }
  for (std::size_t i = 0; !chosen && i < advertised.size(); ++i) {
    bool matched = false;
    for (const auto& m : installed) {
      if (Agent::base_model_name(m.name) != Agent::base_model_name(advertised[i])) continue;
      if (i == 0 && active.is_null()) active = page_name(m.name);
      add_unique(selected, page_name(m.name));
      matched = true;
    }
    if (!matched) {
      if (i == 0) active = advertised[i];
      add_unique(selected, advertised[i]);
    }
  }
  json answer{{"ok", listed.ok()},
              {"installed", models_list_answer(listed)},
              {"supportedModels", selected},
              {"activeModel", active},
              {"ollamaRunning", listed.ok()}};
  if (!listed) {
    // An engine that answered badly is running; the page tells that apart from one that is not.
    answer["ollamaRunning"] = listed.error().top() != kListModelsUnreachable;
    answer["error"] = listed.error().top();
  }
  return answer;
}

// The operator's choice as the page names the models: the default first, then the rest in
// order, without repeats.
Result<std::vector<std::string>> chosen_models(const json& args) {
  if (!args.is_object()) return Error("supportedModels is required");
  auto list = args.find("supportedModels");
  if (list == args.end() || !list->is_array())
    return Error("supportedModels must be a list of names");
  std::vector<std::string> names;
  for (const auto& n : *list) {
    if (!n.is_string() || n.get_ref<const std::string&>().empty()) {
      return Error("supportedModels must be a list of names");
    }
    names.push_back(n.get<std::string>());
  }
  std::vector<std::string> out;
  if (auto active = args.find("activeModel"); active != args.end() && !active->is_null()) {
    if (!active->is_string() ||
        std::find(names.begin(), names.end(), active->get<std::string>()) == names.end()) {
      return Error("activeModel must be one of supportedModels");
    }
    add_unique(out, active->get<std::string>());
  }
  for (auto& n : names) add_unique(out, std::move(n));
  return out;
}

}  // namespace

Awaitable<Result<json>> models_overview(AppContext& app, json) {
  std::vector<std::string> advertised;
  std::optional<std::vector<std::string>> chosen;
  {
    auto guard = co_await app.state.config_lock.lock();
    advertised = app.state.config.supported_models;
    chosen = app.state.config.chosen_models;
  }
  OllamaSetup setup = app.engine.client();
  auto listed = co_await setup.list_models();
  co_return overview_answer(listed, advertised, chosen);
}

Awaitable<Result<json>> models_list(AppContext& app, json) {
  OllamaSetup setup = app.engine.client();
  auto listed = co_await setup.list_models();
  co_return models_list_answer(listed);
}

Awaitable<Result<json>> models_save_supported(AppContext& app, json args) {
  auto chosen = chosen_models(args);
  if (!chosen) co_return std::move(chosen).error();
  const std::vector<std::string> advertised = Agent::advertised_names(*chosen);
  AppState& state = app.state;
  auto saving = co_await app.saves.models.lock();
  // Slot first, configuration second; a start that is running finishes before the save.
  std::shared_ptr<Agent> agent;
  {
    auto slot = co_await state.agent_lock.lock();
    agent = state.agent;
  }
  {
    auto guard = co_await state.config_lock.lock();
    AgentConfig changed = state.config;
    changed.chosen_models = *chosen;
    changed.supported_models = advertised;
    auto saved = co_await app.saves.save(changed);
    if (!saved) co_return json{{"ok", false}, {"error", saved.error().top()}};
    state.config = std::move(changed);
  }
  if (!agent) {
    co_return json{{"ok", true}, {"registered", false}, {"error", "the agent is not running"}};
  }
  // The registration runs without the configuration lock, which the status commands need.
  auto reply = co_await agent->register_models(advertised);
  if (!reply) {
    co_return json{{"ok", true}, {"registered", false}, {"error", reply.error().top()}};
  }
  // The backend has replaced the node's key: the new one is kept in memory even when the file
  // cannot take it, so that the next save writes it (a start that finds the old key refused
  // registers once more).
  auto guard = co_await state.config_lock.lock();
  apply_registration(state.config, *reply);
  auto saved = co_await app.saves.save(state.config);
  if (!saved) co_return json{{"ok", false}, {"registered", true}, {"error", saved.error().top()}};
  co_return json{{"ok", true}, {"registered", true}};
}

}  // namespace zv::desktop
