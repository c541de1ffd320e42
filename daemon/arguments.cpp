#include "daemon/arguments.h"

#include <cstdlib>

namespace zv::daemon {

Result<Arguments> parse_arguments(const std::vector<std::string_view>& args) {
  Arguments out;
  const std::string_view verb = args.empty() ? std::string_view() : args.front();
  const bool doctor = verb == "doctor";
  const bool control = verb == "pause" || verb == "resume" || verb == "status";
  if (doctor) out.verb = Arguments::Verb::kDoctor;
  if (control) {
    out.verb = Arguments::Verb::kControl;
    out.control = std::string(verb);
  }
  for (std::size_t i = (doctor || control) ? 1 : 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--help" || arg == "-h") {
      out.verb = Arguments::Verb::kHelp;
      return out;
    }
    if (arg == "--version") {
      out.verb = Arguments::Verb::kVersion;
      return out;
    }
    if (doctor && arg == "--deep") {
      out.deep = true;
      continue;
    }
    if (control && arg == "--socket" && has_value) {
      out.socket = std::string(args[++i]);
      continue;
    }
    if (!control && arg == "--config" && has_value) {
      out.config_file = std::string(args[++i]);
      continue;
    }
    if (!doctor && !control && arg == "--drain" && has_value) {
      const std::string text(args[++i]);
      char* end = nullptr;
      out.drain_seconds = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || end == nullptr || *end != '\0' || out.drain_seconds < 0 ||
          out.drain_seconds > 86'400) {
        return Error("--drain takes whole seconds from 0 to 86400");
      }
      continue;
    }
    if (!doctor && !control && arg == "--metrics-listen" && has_value) {
      auto parsed = parse_listen_address(args[++i]);
      if (!parsed) return Error(parsed.error().top());
      out.metrics_listen = *parsed;
      continue;
    }
    return Error("unknown argument \"" + std::string(arg) + "\" (see --help)");
  }
  return out;
}

const char* usage_text() {
  return "Usage: zorventis-agentd [--config PATH] [--drain SECONDS] [--metrics-listen "
         "[HOST:]PORT]\n"
         "       zorventis-agentd doctor [--config PATH] [--deep]\n"
         "       zorventis-agentd pause|resume|status [--socket PATH]\n"
         "Runs the Zorventis node agent without a window; \"doctor\" checks everything the node\n"
         "needs, in order, says what to do about what does not hold, and exits 0 only when the\n"
         "node can work (--deep also sends the engine one tiny request of each task type).\n"
         "\"pause\" makes the running daemon refuse new tasks (running ones finish) until\n"
         "\"resume\"; \"status\" tells whether it works and, when paused, since when and why.\n\n"
         "  --config PATH  configuration file (default: the per-user config.json)\n"
         "  --drain SECONDS  on SIGINT or SIGTERM, let running tasks finish and send their\n"
         "                 results for at most this long before disconnecting (default 30);\n"
         "                 a second signal stops at once\n"
         "  --metrics-listen [HOST:]PORT  serve Prometheus metrics at /metrics (HOST: a numeric\n"
         "                 IPv4 address or an IPv6 address in brackets; default 127.0.0.1)\n"
         "  --socket PATH  the running daemon's control socket (default: control.sock in\n"
         "                 $RUNTIME_DIRECTORY, $XDG_RUNTIME_DIR/zorventis-agent, or\n"
         "                 /run/zorventis-agent for root)\n"
         "  --version      print the version and exit\n"
         "  --help         print this help and exit\n\n"
         "Environment overrides: BACKEND_URL, WS_URL, NODE_NAME, API_KEY, OLLAMA_URL,\n"
         "OPENAI_API_KEY.\n";
}

}  // namespace zv::daemon
