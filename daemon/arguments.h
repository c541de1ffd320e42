#pragma once

// zorventis-agentd's command line: what to do and with what. Parsing has no effect of its own,
// so that every form is tested without starting anything.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/metrics/metrics_feed.h"
#include "platform/result.h"

namespace zv::daemon {

struct Arguments {
  enum class Verb : std::uint8_t {
    kRun,      // run the node
    kDoctor,   // check what the node needs
    kControl,  // pause, resume or status: one request to the running daemon
    kHelp,
    kVersion,
  };
  Verb verb = Verb::kRun;
  std::string control;      // "pause", "resume" or "status" for kControl
  std::string config_file;  // empty: the per-user config.json
  long drain_seconds = 30;
  std::optional<ListenAddress> metrics_listen;
  std::string socket;  // empty: the running daemon's default socket
  bool deep = false;
};

// The arguments after the program's name. An error's message is the line to print (after the
// program's name), and the exit status for it is 2.
Result<Arguments> parse_arguments(const std::vector<std::string_view>& args);

// The text of --help.
const char* usage_text();

}  // namespace zv::daemon
