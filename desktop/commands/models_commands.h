#pragma once

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// The Settings page's model choice. One row of the page is one installed model, named in full
// without ":latest" (qwen2.5:7b, llama2); the choice is kept in those names ("chosenModels",
// the default first) and every agent start keeps to it. The node advertises base names (cut at
// the first ":", without repeats), the same rule as the agent start.
//
// models_overview: {ok, installed: [{name, size, modified_at}], supportedModels, activeModel,
// ollamaRunning, error?}. supportedModels is the saved choice; without one, the advertised
// names written as the page names installed models. When the list cannot be had, `ok` is
// false, nothing is installed, `error` says why and ollamaRunning tells whether the engine
// answered at all.
//
// models_save_supported {supportedModels: [names], activeModel: name or null}: saves the choice
// (the default first) to the configuration and, when an agent runs, registers the node again
// with it. Answers {ok: true, registered} ("error" names why the node was not registered, the
// agent not running included), or {ok: false, error} when the configuration could not be saved
// ("registered": true when that happened after the registration); malformed arguments reject.
// Saves run one at a time.
Awaitable<Result<json>> models_overview(AppContext& app, json args);
// models_list: [{name, size, modified_at}] of the local engine, empty when it cannot be had.
Awaitable<Result<json>> models_list(AppContext& app, json args);
Awaitable<Result<json>> models_save_supported(AppContext& app, json args);

}  // namespace zv::desktop
