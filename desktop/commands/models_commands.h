#pragma once

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// The Settings page's model choice. The node advertises base names (cut at the first ":"), the
// same rule as the agent start; the first advertised name is the default model, so the file
// format does not change.
//
// models_overview: {ok, installed: [{name, size, modified_at}], supportedModels, activeModel,
// ollamaRunning}, with the advertised names written as the page names installed models (full
// name without ":latest"). `ok` is false, with nothing installed, when the engine does not
// answer.
//
// models_save_supported {supportedModels: [names], activeModel: name or null}: saves the list
// (the default first) to the configuration and, when an agent runs, registers the node again
// with it. Answers {ok: true, registered} ("error" names why a registration failed), or
// {ok: false, error} when the configuration could not be saved ("registered": true when that
// happened after the registration); malformed arguments reject. Saves run one at a time.
Awaitable<Result<json>> models_overview(AppContext& app, json args);
Awaitable<Result<json>> models_save_supported(AppContext& app, json args);

}  // namespace zv::desktop
