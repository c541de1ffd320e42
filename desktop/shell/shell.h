#pragma once

// The desktop window: a GtkApplication with one web view showing the embedded UI, the bridge
// between the page and the command table, the event sink that pushes events to the page, and
// the desktop notifications the application sends.
// GTK and WebKit stay inside shell.cpp; this header shows only our own types.

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/commands/command_table.h"
#include "desktop/commands/event_sink.h"
#include "desktop/commands/offline_watcher.h"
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

// Shows notices as desktop notifications of the application (GNotification), a later notice
// replacing an earlier one with the same id. Safe from any thread; a notice given while the
// application does not run is dropped.
class ShellNotifier : public desktop::Notifier {
 public:
  ShellNotifier();
  ~ShellNotifier() override;
  void notify(const desktop::Notice& notice) override;

  struct Target;  // the running application; touched on the GTK thread only
  [[nodiscard]] const std::shared_ptr<Target>& target() const { return target_; }

 private:
  std::shared_ptr<Target> target_;
};

struct ShellParts {
  Runtime* runtime = nullptr;
  const desktop::CommandTable* commands = nullptr;
  std::shared_ptr<ShellEventSink> events;
  std::shared_ptr<ShellNotifier> notifier;
  // Runs once on the GTK thread after the first page has loaded (or failed to).
  std::function<void()> on_ready;
};

// Runs the application until its last window closes. A second launch hands over to the running
// instance (which presents its window) and returns 0 at once. Returns the process exit status.
int run_shell(int argc, char** argv, const ShellOptions& options, ShellParts parts);

}  // namespace zv::shell
