#include "desktop/commands/agent_autostart_commands.h"

namespace zv::desktop {

Awaitable<Result<json>> agent_get_autostart(AppContext& app, json) {
  auto enabled = co_await app.autostart.enabled();
  if (!enabled) co_return std::move(enabled).error();
  co_return json{{"enabled", *enabled}};
}

Awaitable<Result<json>> agent_set_autostart(AppContext& app, json args) {
  if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean()) {
    co_return Error("enabled must be true or false");
  }
  auto enabled = co_await app.autostart.set(args["enabled"].get<bool>());
  if (!enabled) co_return std::move(enabled).error();
  co_return json{{"enabled", *enabled}};
}

}  // namespace zv::desktop
