#pragma once

// The daemon's log lines: one per event of the agent and one per task outcome the node sends.

#include <optional>
#include <string>

#include "daemon/service_manager.h"
#include "node/events.h"
#include "node/wire.h"

namespace zv::daemon {

// One line for any event, whatever shape the backend gave the message behind it.
std::string describe_event(const AgentEvent& e);

// The line of a completed, failed or rejected task's message; nullopt for the other messages.
std::optional<std::string> describe_task_message(const TaskMessage& m);

// How much an operator needs to see each line: a lost connection, a backend error and a failed
// task are warnings; a claim and a refused task are worth a notice; the rest is information.
Priority priority_of(const AgentEvent& e);
Priority priority_of(const TaskMessage& m);

}  // namespace zv::daemon
