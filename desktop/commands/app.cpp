#include "desktop/commands/app.h"

#include "desktop/commands/agent_start.h"
#include "desktop/commands/status_commands.h"
#include "platform/task.h"
#include "platform/timeout.h"
#include "platform/version.h"

namespace zv::desktop {

struct DesktopApp::Impl {
  std::unique_ptr<AppContext> context;
  std::unique_ptr<CommandTable> commands;
  std::chrono::milliseconds meta_delay{};
  TaskHandle startup;
};

namespace {

// Greets the page once it has had time to subscribe, then starts the agent when onboarding
// was completed on an earlier run.
Awaitable<void> startup_task(AppContext& app, std::chrono::milliseconds delay,
                             bool onboarding_completed) {
  co_await sleep_for(delay);
  emit_agent_event(*app.events, "agent:meta", json{{"version", kProgramVersion}});
  if (!onboarding_completed) co_return;
  // A second pause keeps "agent:meta" ahead of anything the start emits.
  co_await sleep_for(delay);
  co_await start_agent_in_background(app, "auto-start");
}

Awaitable<bool> read_onboarding_flag(AppState& state) {
  auto guard = co_await state.config_lock.lock();
  co_return state.config.onboarding_completed;
}

}  // namespace

std::shared_ptr<DesktopApp> DesktopApp::create(Runtime& runtime, std::shared_ptr<EventSink> events,
                                               Options options) {
  std::shared_ptr<DesktopApp> app(new DesktopApp());
  app->impl_ = std::make_unique<Impl>();
  auto& impl = *app->impl_;
  const auto path = options.config_path.empty() ? config_path() : options.config_path;
  // Any failure to read the file gives the plain defaults, without a message.
  auto loaded = AgentConfig::load(path, options.config_env);
  AgentConfig config = loaded ? std::move(*loaded) : AgentConfig::defaults(options.config_env);
  impl.context = std::make_unique<AppContext>(runtime, path, std::move(config), options.config_env,
                                              std::move(events), std::move(options.machine));
  impl.commands = std::make_unique<CommandTable>(*impl.context);
  impl.meta_delay = options.meta_delay;
  return app;
}

DesktopApp::~DesktopApp() {
  if (impl_) impl_->startup.stop();
}

const CommandTable& DesktopApp::commands() const { return *impl_->commands; }

AppState& DesktopApp::state() { return impl_->context->state; }

void DesktopApp::setup() {
  auto& impl = *impl_;
  AppContext& app = *impl.context;
  const bool completed = app.runtime.block_on(read_onboarding_flag(app.state));
  impl.startup =
      spawn(app.runtime.executor(), startup_task(app, impl.meta_delay, completed), "startup");
}

}  // namespace zv::desktop
