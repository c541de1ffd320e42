#include "desktop/commands/app.h"

#include <cstdio>
#include <system_error>

#include "agent/agent.h"
#include "agent/machine_options.h"
#include "desktop/commands/agent_start.h"
#include "desktop/commands/event_sink.h"
#include "platform/task.h"
#include "platform/text.h"
#include "platform/timeout.h"
#include "platform/version.h"

namespace zv::desktop {

struct DesktopApp::Impl {
  std::unique_ptr<AppContext> context;
  std::unique_ptr<CommandTable> commands;
  std::chrono::milliseconds meta_delay{};
  bool shut_down = false;
};

namespace {

// Greets the page once it has had time to subscribe, then starts the agent when onboarding
// was completed on an earlier run.
Awaitable<void> startup_task(AppContext& app, std::chrono::milliseconds delay,
                             bool onboarding_completed) {
  co_await sleep_for(delay);
  emit_agent_event(*app.events, "agent:meta", json{{"version", kProgramVersion}});
  // An installed engine that nothing started (the per-user one after a reboot) is started
  // ahead of the agent, whose start lists its models.
  if (auto started = co_await app.engine.start_if_installed(); !started) {
    std::fprintf(stderr, "[agent] starting the installed engine failed: %s\n",
                 printable(started.error().chain()).c_str());
  }
  if (!onboarding_completed) co_return;
  // A second pause keeps "agent:meta" ahead of anything the start emits.
  co_await sleep_for(delay);
  co_await start_agent_in_background(app, "auto-start");
}

// This process's executable, named as the system names it now, at the program's start (later,
// after an upgrade has replaced the file, the name would carry " (deleted)"); empty when it
// cannot be read.
std::filesystem::path own_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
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
  if (options.autostart.program.empty()) options.autostart.program = own_program();
  auto watcher = OfflineWatcher::create(make_steady_offline_timer(runtime.executor()),
                                        std::move(options.notifier), options.offline_notice_after);
  impl.context = std::make_unique<AppContext>(runtime, path, std::move(config), options.config_env,
                                              std::move(events), std::move(options.machine),
                                              std::move(options.autostart), std::move(watcher));
  AppContext& context = *impl.context;
  WorkGate::Options gate_options = options.work_gate;
  std::shared_ptr<EventSink> sink = context.events;
  gate_options.on_change = [sink](const WorkState& state, const WorkConditions& conditions) {
    emit_agent_event(*sink, "work:state", work_state_json(state, conditions));
  };
  WorkSources sources =
      options.work_sources ? std::move(*options.work_sources) : machine_work_sources(context.probe);
  context.work = WorkGate::create(runtime, context.state.config.work_conditions, std::move(sources),
                                  std::move(gate_options));
  context.work->start();
  impl.commands = std::make_unique<CommandTable>(context);
  impl.meta_delay = options.meta_delay;
  return app;
}

DesktopApp::~DesktopApp() {
  if (impl_) shutdown();
}

namespace {

// Takes the agent out of its slot, so that it (its sockets and timers above all) is released
// while the runtime still runs, and shuts it down.
Awaitable<bool> shut_agent_down(AppState& state) {
  std::shared_ptr<Agent> agent;
  {
    auto slot = co_await state.agent_lock.lock();
    agent = std::move(state.agent);
  }
  if (agent) co_await agent->shutdown();
  co_return true;
}

}  // namespace

void DesktopApp::shutdown(std::chrono::milliseconds limit) {
  auto& impl = *impl_;
  if (impl.shut_down) return;
  impl.shut_down = true;
  AppContext& app = *impl.context;
  // The agent's connection ends because the operator closes the program: not an outage.
  app.offline->stopped();
  const auto deadline = Clock::now() + limit;
  const std::vector<TaskHandle> tasks = app.background.list();
  for (const auto& t : tasks) t.stop();
  app.runtime.block_on(app.work->stop());
  // A start that was stopped halfway has shut its own agent down; a running one is shut here.
  auto stopping = with_timeout(shut_agent_down(app.state), limit);
  (void)app.runtime.block_on(std::move(stopping));
  for (const auto& t : tasks) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!t.join(std::max(left, std::chrono::milliseconds(0)))) {
      std::fprintf(stderr, "[agent] a task of the app did not end in time\n");
    }
  }
}

const CommandTable& DesktopApp::commands() const { return *impl_->commands; }

AppState& DesktopApp::state() { return impl_->context->state; }

void DesktopApp::setup() {
  auto& impl = *impl_;
  AppContext& app = *impl.context;
  const bool completed = app.runtime.block_on(read_onboarding_flag(app.state));
  app.background.run(startup_task(app, impl.meta_delay, completed), "startup");
}

}  // namespace zv::desktop
