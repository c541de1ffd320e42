#pragma once

// What zorventis-agentd does once its arguments are read; each returns the exit status.

#include <filesystem>
#include <string>

#include "daemon/arguments.h"

namespace zv::daemon {

// Runs the node until SIGINT or SIGTERM: loads the configuration, serves metrics and the
// control socket, starts the agent and tells the service manager and the log how it goes;
// drains on the first signal, stops at once on a second. 0 after a clean stop, 1 when the
// configuration or the start failed, 2 when metrics cannot be served.
int run_node(const Arguments& args);

// `doctor`: prints the report and returns 0 only when the node can work.
int run_doctor_command(const std::filesystem::path& config, bool deep);

// `pause`, `resume` or `status`: one request to the running daemon, its answer printed.
int run_control_command(const std::string& request, const std::string& socket);

}  // namespace zv::daemon
