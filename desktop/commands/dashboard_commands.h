#pragma once

// This machine and its local engine as the page sees them: hardware and load, the engine's
// state and models, a recommended model, pulling a model and installing the engine with live
// progress events.

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// onboarding_get_hardware and dashboard_get_hardware_specs.
Awaitable<Result<json>> hardware_specs(AppContext& app, json args);
Awaitable<Result<json>> dashboard_get_system_metrics(AppContext& app, json args);
Awaitable<Result<json>> onboarding_recommend_models(AppContext& app, json args);
Awaitable<Result<json>> onboarding_check_ollama(AppContext& app, json args);
Awaitable<Result<json>> dashboard_get_ollama_status(AppContext& app, json args);
Awaitable<Result<json>> models_list(AppContext& app, json args);
// onboarding_pull_model {model}: sends "onboarding:pullProgress" while it runs.
Awaitable<Result<json>> onboarding_pull_model(AppContext& app, json args);
// onboarding_start_engine and dashboard_start_engine: start the installed engine that is not
// running ({success} or {success: false, error}).
Awaitable<Result<json>> start_engine(AppContext& app, json args);
// onboarding_install_engine: sends "onboarding:installProgress" while it runs.
Awaitable<Result<json>> onboarding_install_engine(AppContext& app, json args);

}  // namespace zv::desktop
