// zorventis-agentd: the node agent without a window, for servers and headless machines. It
// reads the same config.json (and environment overrides) as the desktop program, logs one line
// per event and per task outcome to standard error, and stops cleanly on SIGINT or SIGTERM.

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "agent/agent.h"
#include "agent/machine_options.h"
#include "daemon/event_log.h"
#include "platform/channel.h"
#include "platform/process.h"
#include "platform/task.h"
#include "platform/text.h"
#include "platform/version.h"

namespace {

// Errors may quote a file or an answer: long enough to read, never a forged line.
constexpr std::size_t kMaxErrorText = 2000;

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void log_task_message(const zv::TaskMessage& m) {
  if (auto line = zv::daemon::describe_task_message(m)) log_line(*line);
}

zv::Awaitable<void> print_events(zv::EventReceiver events) {
  while (auto e = co_await events.recv()) log_line(zv::daemon::describe_event(*e));
}

void usage() {
  std::printf(
      "Usage: zorventis-agentd [--config PATH]\n"
      "Runs the Zorventis node agent without a window.\n\n"
      "  --config PATH  configuration file (default: the per-user config.json)\n"
      "  --drain SECONDS  on SIGINT or SIGTERM, let running tasks finish and send their\n"
      "                 results for at most this long before disconnecting (default 30);\n"
      "                 a second signal stops at once\n"
      "  --version      print the version and exit\n"
      "  --help         print this help and exit\n\n"
      "Environment overrides: BACKEND_URL, WS_URL, NODE_NAME, API_KEY, OLLAMA_URL,\n"
      "OPENAI_API_KEY.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_file;
  long drain_seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (arg == "--version") {
      std::printf("zorventis-agentd %s\n", zv::kProgramVersion);
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
      continue;
    }
    if (arg == "--drain" && i + 1 < argc) {
      char* end = nullptr;
      drain_seconds = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || drain_seconds < 0 || drain_seconds > 86'400) {
        std::fprintf(stderr, "zorventis-agentd: --drain takes whole seconds from 0 to 86400\n");
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "zorventis-agentd: unknown argument \"%s\" (see --help)\n", arg.c_str());
    return 2;
  }

  const std::filesystem::path path = config_file.empty() ? zv::config_path() : std::filesystem::path(config_file);
  auto loaded = zv::AgentConfig::load(path);
  if (!loaded) {
    std::fprintf(stderr, "zorventis-agentd: %s\n",
                 zv::printable(loaded.error().chain(), kMaxErrorText).c_str());
    return 1;
  }

  // The keys the environment may hold stay out of every program the agent starts.
  zv::hide_from_children(zv::secret_environment_variables());
  zv::Runtime runtime;
  // Signals are caught before anything starts, so a stop during the start is clean too.
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  std::promise<int> stop;
  auto stopped = stop.get_future();
  signals.async_wait([&stop](const boost::system::error_code& ec, int signo) {
    if (!ec) stop.set_value(signo);
  });

  zv::Agent::Options options = zv::machine_agent_options(runtime);
  options.config_path = path;
  options.task_message_observer = log_task_message;
  auto agent = zv::Agent::create(runtime, *loaded, options);
  auto [tx, rx] = zv::Channel<zv::AgentEvent>::create(runtime.executor());
  auto printer = zv::spawn(runtime.executor(), print_events(std::move(rx)), "event-log");

  log_line("zorventis-agentd " + std::string(zv::kProgramVersion) + ": starting with " +
           zv::printable(path.string(), kMaxErrorText));
  std::promise<zv::Result<void>> started;
  auto start_result = started.get_future();
  boost::asio::co_spawn(runtime.executor(), agent->start(std::move(tx)),
                        [&started](std::exception_ptr e, zv::Result<void> r) {
                          if (e) r = zv::Error("agent start failed unexpectedly");
                          started.set_value(std::move(r));
                        });
  // Either the start finishes or a signal arrives first.
  for (;;) {
    if (stopped.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      log_line("stopping");
      runtime.shutdown();
      return 0;
    }
    if (start_result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  auto result = start_result.get();
  if (!result) {
    std::fprintf(stderr, "zorventis-agentd: %s\n",
                 zv::printable(result.error().top(), kMaxErrorText).c_str());
    runtime.shutdown();
    return 1;
  }
  const auto cfg = agent->config();
  log_line("running as node " + zv::printable(cfg.node_id.value_or("?")) + " (" +
           zv::printable(cfg.node_name) + "), engine " + zv::printable(cfg.ai_engine.provider) +
           " at " + zv::printable(cfg.ai_engine.ollama_url));
  const int signo = stopped.get();
  log_line(std::string("received ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") +
           ", finishing running tasks (up to " + std::to_string(drain_seconds) +
           " s; a second signal stops at once)");
  // A second signal cuts the drain short.
  std::promise<void> again;
  auto second = again.get_future();
  signals.async_wait([&again](const boost::system::error_code& ec, int) {
    if (!ec) again.set_value();
  });
  std::promise<void> drained;
  auto done = drained.get_future();
  boost::asio::co_spawn(runtime.executor(), agent->drain(std::chrono::seconds(drain_seconds)),
                        [&drained](std::exception_ptr) { drained.set_value(); });
  for (;;) {
    if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    if (second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      log_line("second signal, stopping now");
      break;
    }
  }
  printer.stop();
  runtime.shutdown();
  log_line("stopped");
  return 0;
}
