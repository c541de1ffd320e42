// zorventis-agent-desktop: the agent with its window.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "core/config.h"
#include "desktop/commands/app.h"
#include "desktop/shell/shell.h"
#include "platform/process.h"
#include "platform/version.h"

int main(int argc, char** argv) {
  // Answered before GTK or the agent starts, so that it works without a display.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zorventis-agent-desktop %s\n", zv::kProgramVersion);
    return 0;
  }
  try {
    // The shell's own flags go before GTK parses the command line.
    zv::shell::ShellOptions options = zv::shell::take_shell_flags(argc, argv);
    // The keys the environment may hold stay out of every program the agent starts.
    zv::hide_from_children(zv::secret_environment_variables());
    // Declared before the runtime, so that it is destroyed after it: a coroutine still pending
    // when the runtime goes away is destroyed with it and may hold a lock of the app's state.
    std::shared_ptr<zv::desktop::DesktopApp> app;
    zv::Runtime runtime;
    auto events = std::make_shared<zv::shell::ShellEventSink>();
    auto notifier = std::make_shared<zv::shell::ShellNotifier>();
    zv::desktop::DesktopApp::Options app_options;
    // "Zorventis node offline" after a minute without a connection, and "back online".
    app_options.notifier = notifier;
    if (options.automation) {
      // A driven window greets the page later, so a test can listen before the greeting.
      if (const char* delay = std::getenv("ZV_DESKTOP_META_DELAY_MS")) {
        app_options.meta_delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
      }
      // A test sees the offline notice without waiting a whole minute.
      if (const char* limit = std::getenv("ZV_DESKTOP_OFFLINE_NOTICE_MS")) {
        app_options.offline_notice_after =
            std::chrono::milliseconds(std::strtol(limit, nullptr, 10));
      }
    }
    // The local engine that the window's engine commands manage: the standard local address
    // unless the environment names another (a second engine, the development network).
    if (const char* engine = std::getenv("ZV_LOCAL_ENGINE_URL"); engine != nullptr && *engine) {
      app_options.machine.engine_url = engine;
    }
    app = zv::desktop::DesktopApp::create(runtime, events, app_options);

    zv::shell::ShellParts parts;
    parts.runtime = &runtime;
    parts.commands = &app->commands();
    parts.events = events;
    parts.notifier = notifier;
    parts.on_ready = [app] { app->setup(); };
    int status = zv::shell::run_shell(argc, argv, options, std::move(parts));
    // The app's tasks and the agent end first, while the runtime still runs them; commands
    // still running end with the runtime: nothing waits for their replies any more.
    app->shutdown();
    runtime.shutdown();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorventis-agent-desktop: fatal: %s\n", e.what());
    return 1;
  }
}
