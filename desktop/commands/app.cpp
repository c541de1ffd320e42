#include "desktop/commands/app.h"

#include "desktop/commands/agent_start.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/models_commands.h"
#include "desktop/commands/onboarding_commands.h"
#include "desktop/commands/status_commands.h"
#include "desktop/commands/wallet_commands.h"
#include "platform/task.h"
#include "platform/timeout.h"

namespace zv::desktop {

struct DesktopApp::Impl {
  Runtime* runtime = nullptr;
  std::shared_ptr<EventSink> events;
  Options options;
  std::unique_ptr<AppState> state;
  CommandTable commands;
  TaskHandle startup;

  [[nodiscard]] StartContext start_context() const {
    return StartContext{runtime, state.get(), events};
  }
};

namespace {

// Greets the page once it has had time to subscribe, then starts the agent when onboarding
// was completed on an earlier run.
Awaitable<void> startup_task(StartContext ctx, std::chrono::milliseconds delay,
                             bool onboarding_completed) {
  co_await sleep_for(delay);
  emit_agent_event(*ctx.events, "agent:meta", json{{"version", kDesktopVersion}});
  if (!onboarding_completed) co_return;
  // A second pause keeps "agent:meta" ahead of anything the start emits.
  co_await sleep_for(delay);
  co_await start_agent_in_background(ctx, "auto-start");
}

Awaitable<bool> read_onboarding_flag(AppState* state) {
  auto guard = co_await state->config_lock.lock();
  co_return state->config.onboarding_completed;
}

}  // namespace

std::shared_ptr<DesktopApp> DesktopApp::create(Runtime& runtime, std::shared_ptr<EventSink> events,
                                               Options options) {
  std::shared_ptr<DesktopApp> app(new DesktopApp());
  app->impl_ = std::make_unique<Impl>();
  auto& impl = *app->impl_;
  impl.runtime = &runtime;
  impl.events = std::move(events);
  impl.options = std::move(options);
  const auto path = impl.options.config_path.empty() ? config_path() : impl.options.config_path;
  // Any failure to read the file gives the plain defaults, without a message.
  auto loaded = AgentConfig::load(path, impl.options.config_env);
  AgentConfig config = loaded ? std::move(*loaded) : AgentConfig::defaults(impl.options.config_env);
  impl.state = std::make_unique<AppState>(runtime.executor(), path, std::move(config),
                                          impl.options.config_env);
  add_status_commands(impl.commands, *impl.state);
  const StartContext ctx = impl.start_context();
  add_agent_start_command(impl.commands, ctx);
  add_onboarding_commands(impl.commands, ctx);
  add_wallet_commands(impl.commands, *impl.state, runtime.executor());
  add_machine_commands(impl.commands, runtime, impl.events, impl.options.machine);
  add_models_commands(impl.commands, runtime, *impl.state, impl.options.machine.engine_url,
                      impl.options.machine.engine);
  return app;
}

DesktopApp::~DesktopApp() {
  if (impl_) impl_->startup.stop();
}

const CommandTable& DesktopApp::commands() const { return impl_->commands; }

AppState& DesktopApp::state() { return *impl_->state; }

void DesktopApp::setup() {
  auto& impl = *impl_;
  const bool completed = impl.runtime->block_on(read_onboarding_flag(impl.state.get()));
  impl.startup =
      spawn(impl.runtime->executor(),
            startup_task(impl.start_context(), impl.options.meta_delay, completed), "startup");
}

}  // namespace zv::desktop
