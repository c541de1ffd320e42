#pragma once

// The contract between the window shell and the native commands: a table of named commands
// (JSON arguments in, JSON answer or a rejection text out); events go the other way through an
// EventSink (event_sink.h). Nothing here knows about GTK or WebKit, so commands are tested
// without a window.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::desktop {

struct AppContext;

// One command's work. It runs as its own task on the runtime; an error rejects the call and
// the page sees the error's top-level message. The arguments are the command's own copy.
using CommandHandler = Awaitable<Result<json>> (*)(AppContext& app, json args);

// A command bound to the app it runs in, as the shell calls it.
using CommandFn = std::function<Awaitable<Result<json>>(const json& args)>;

// Every command of the page (see command_table.cpp for the list), bound to one app.
class CommandTable {
 public:
  // `app` must outlive the table and every call started through it.
  explicit CommandTable(AppContext& app);
  // A table of the given commands alone (for testing what calls them).
  explicit CommandTable(std::map<std::string, CommandFn, std::less<>> commands)
      : table_(std::move(commands)) {}

  [[nodiscard]] const CommandFn* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandFn, std::less<>> table_;
};

}  // namespace zv::desktop
