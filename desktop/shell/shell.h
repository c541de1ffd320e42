#pragma once

// The desktop window: a GtkApplication with one web view showing the embedded UI, the bridge
// between the page and the command table, and the event sink that pushes events to the page.
// GTK and WebKit stay inside shell.cpp; this header shows only our own types.

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/commands/command_table.h"
#include "platform/runtime.h"

namespace zv::shell {

struct ShellOptions {
  ShellOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  // Lets WebKitWebDriver drive the window (end-to-end tests).
  bool automation = false;
};

// Removes the shell's own flags from argv (so GTK never sees them) and returns them.
ShellOptions take_shell_flags(int& argc, char** argv);

// Pushes events to the page shown in the window. Safe from any thread; an event emitted while
// no app page is shown is dropped.
class ShellEventSink : public desktop::EventSink {
 public:
  ShellEventSink();
  ~ShellEventSink() override;
  void emit(std::string_view name, const json& payload) override;

  struct Target;  // the view events go to; touched on the GTK thread only
  [[nodiscard]] const std::shared_ptr<Target>& target() const { return target_; }

 private:
  std::shared_ptr<Target> target_;
};

struct ShellParts {
  Runtime* runtime = nullptr;
  const desktop::CommandTable* commands = nullptr;
  std::shared_ptr<ShellEventSink> events;
  // Runs once on the GTK thread after the first page has loaded (or failed to).
  std::function<void()> on_ready;
};

// Runs the application until its last window closes. A second launch hands over to the running
// instance (which presents its window) and returns 0 at once. Returns the process exit status.
int run_shell(int argc, char** argv, const ShellOptions& options, ShellParts parts);

}  // namespace zv::shell
