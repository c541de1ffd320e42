// zorventis-agentd: the node agent without a window, for servers and headless machines. It
// reads the same config.json (and environment overrides) as the desktop program, logs one line
// per event and per task outcome to standard error, and stops cleanly on SIGINT or SIGTERM.
// Under a service manager it reports when it is ready, how its connection goes, that it is
// stopping, and that it is alive (the watchdog), and its lines carry journal priorities.

#include <cstdio>
#include <string_view>
#include <vector>

#include "daemon/arguments.h"
#include "daemon/run.h"
#include "platform/paths.h"
#include "platform/version.h"

int main(int argc, char** argv) {
  using zv::daemon::Arguments;
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  auto args = zv::daemon::parse_arguments(words);
  if (!args) {
    std::fprintf(stderr, "zorventis-agentd: %s\n", args.error().top().c_str());
    return 2;
  }
  switch (args->verb) {
    case Arguments::Verb::kHelp:
      std::fputs(zv::daemon::usage_text(), stdout);
      return 0;
    case Arguments::Verb::kVersion:
      std::printf("zorventis-agentd %s\n", zv::kProgramVersion);
      return 0;
    case Arguments::Verb::kControl:
      return zv::daemon::run_control_command(args->control, args->socket);
    case Arguments::Verb::kDoctor:
      return zv::daemon::run_doctor_command(
          args->config_file.empty() ? zv::config_path() : std::filesystem::path(args->config_file),
          args->deep);
    case Arguments::Verb::kRun:
      break;
  }
  return zv::daemon::run_node(*args);
}
