#pragma once

// A new operator's first steps in the window: where onboarding stands, signing in or creating
// an account, this machine's hardware and the model it suits, the local engine (installed,
// started, a model pulled, with live progress events), and completing it (which starts the
// agent).

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// onboarding_get_state: {completed}.
Awaitable<Result<json>> onboarding_get_state(AppContext& app, json args);
// onboarding_login {email, password}: {success: true, email, role} with the operator's token
// saved, or {success: false, error} with the backend's message.
Awaitable<Result<json>> onboarding_login(AppContext& app, json args);
// onboarding_register_account {email, password}: as onboarding_login, without a role.
Awaitable<Result<json>> onboarding_register_account(AppContext& app, json args);
// onboarding_complete: saves the flag and starts the agent in the background; null.
Awaitable<Result<json>> onboarding_complete(AppContext& app, json args);
// onboarding_get_hardware: {cpu, memory, gpu, gpuMemory}.
Awaitable<Result<json>> onboarding_get_hardware(AppContext& app, json args);
Awaitable<Result<json>> onboarding_recommend_models(AppContext& app, json args);
Awaitable<Result<json>> onboarding_check_ollama(AppContext& app, json args);
// onboarding_pull_model {model}: sends "onboarding:pullProgress" while it runs.
Awaitable<Result<json>> onboarding_pull_model(AppContext& app, json args);
// onboarding_install_engine: sends "onboarding:installProgress" while it runs.
Awaitable<Result<json>> onboarding_install_engine(AppContext& app, json args);
// onboarding_start_engine: starts the installed engine that is not running ({success} or
// {success: false, error}).
Awaitable<Result<json>> onboarding_start_engine(AppContext& app, json args);

}  // namespace zv::desktop
