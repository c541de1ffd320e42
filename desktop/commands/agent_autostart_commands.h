#pragma once

// Start at login, as the Settings page turns it on and off (see AutostartEntry).

#include "desktop/commands/app_context.h"

namespace zv::desktop {

// agent_get_autostart: {enabled}, true only when the entry exists and starts this program.
Awaitable<Result<json>> agent_get_autostart(AppContext& app, json args);
// agent_set_autostart {enabled: bool}: writes or removes the entry, then answers {enabled} as
// read back. A folder that cannot be written rejects the call with the reason.
Awaitable<Result<json>> agent_set_autostart(AppContext& app, json args);

}  // namespace zv::desktop
