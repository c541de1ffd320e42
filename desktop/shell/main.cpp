// zorventis-agent-desktop: the agent with its window.

#include <cstdio>
#include <exception>
#include <memory>

#include "desktop/commands/app.h"
#include "desktop/shell/shell.h"

int main(int argc, char** argv) {
  try {
    // The shell's own flags go before GTK parses the command line.
    zv::shell::ShellOptions options = zv::shell::take_shell_flags(argc, argv);
    zv::Runtime runtime;
    auto events = std::make_shared<zv::shell::ShellEventSink>();
    auto app = zv::desktop::DesktopApp::create(runtime, events);

    zv::shell::ShellParts parts;
    parts.runtime = &runtime;
    parts.commands = &app->commands();
    parts.events = events;
    parts.on_ready = [app] { app->setup(); };
    int status = zv::shell::run_shell(argc, argv, options, std::move(parts));
    // Commands still running end here; nothing waits for their replies any more.
    runtime.shutdown();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorventis-agent-desktop: fatal: %s\n", e.what());
    return 1;
  }
}
