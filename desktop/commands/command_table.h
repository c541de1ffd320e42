#pragma once

// The contract between the window shell and the native commands: a table of named commands
// (JSON arguments in, JSON answer or a rejection text out) and a sink for events pushed to the
// page. Nothing here knows about GTK or WebKit, so commands are tested without a window.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::desktop {

// Receives events for the page: "agent:event", "onboarding:pullProgress",
// "onboarding:installProgress". Thread-safe; delivery is fire-and-forget.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const json& payload) = 0;
};

// A command runs as its own task on the runtime. An error rejects the call; the page sees the
// error's top-level message.
using CommandFn = std::function<Awaitable<Result<json>>(const json& args)>;

class CommandTable {
 public:
  void add(std::string name, CommandFn fn) { table_[std::move(name)] = std::move(fn); }
  [[nodiscard]] const CommandFn* find(std::string_view name) const {
    auto it = table_.find(name);
    return it == table_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, fn] : table_) out.push_back(name);
    return out;
  }

 private:
  std::map<std::string, CommandFn, std::less<>> table_;
};

}  // namespace zv::desktop
