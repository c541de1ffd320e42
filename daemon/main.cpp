// zorventis-agentd: the node agent without a window, for servers and headless machines. It
// reads the same config.json (and environment overrides) as the desktop program, logs one line
// per event and per task outcome to standard error, and stops cleanly on SIGINT or SIGTERM.
// Under a service manager it reports when it is ready, how its connection goes, that it is
// stopping, and that it is alive (the watchdog), and its lines carry journal priorities.

#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/machine_options.h"
#include "daemon/control_socket.h"
#include "daemon/doctor.h"
#include "daemon/event_log.h"
#include "daemon/metrics/metrics_feed.h"
#include "platform/channel.h"
#include "platform/process.h"
#include "platform/task.h"
#include "platform/text.h"
#include "platform/timeout.h"
#include "platform/version.h"

namespace {

// Errors may quote a file or an answer: long enough to read, never a forged line.
constexpr std::size_t kMaxErrorText = 2000;

using zv::daemon::Priority;
using zv::daemon::ServiceManager;

const zv::daemon::LineWriter& log_writer() {
  static const zv::daemon::LineWriter writer;
  return writer;
}

void log_line(Priority priority, const std::string& line) { log_writer().write(priority, line); }
void log_line(const std::string& line) { log_line(Priority::kInfo, line); }

void log_task_message(const zv::TaskMessage& m) {
  if (auto line = zv::daemon::describe_task_message(m)) {
    log_line(zv::daemon::priority_of(m), *line);
  }
}

// Logs every event and tells the manager when the connection comes and goes.
zv::Awaitable<void> print_events(zv::EventReceiver events, const ServiceManager* service,
                                 zv::daemon::MetricsFeed* metrics) {
  while (auto e = co_await events.recv()) {
    log_line(zv::daemon::priority_of(*e), zv::daemon::describe_event(*e));
    if (metrics != nullptr) metrics->event(*e);
    if (e->kind == zv::AgentEvent::Kind::kConnected) {
      service->notify("STATUS=connected to the backend");
    } else if (e->kind == zv::AgentEvent::Kind::kDisconnected) {
      service->notify("STATUS=disconnected from the backend, reconnecting");
    }
  }
}

// Tells the manager the daemon is alive at half its watchdog interval. It runs on the agent's
// runtime, so a runtime that stops serving its tasks stops the notifications too.
zv::Awaitable<void> feed_watchdog(const ServiceManager* service,
                                  std::chrono::microseconds interval) {
  const auto period = std::max(std::chrono::microseconds(1000), interval / 2);
  do {
    service->notify("WATCHDOG=1");
  } while (co_await zv::sleep_for(period));
}

void usage() {
  std::printf(
      "Usage: zorventis-agentd [--config PATH] [--drain SECONDS] [--metrics-listen [HOST:]PORT]\n"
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
      "OPENAI_API_KEY.\n");
}

// `zorventis-agentd doctor`: prints the report and exits 0 only when the node can work.
int run_doctor_command(const std::filesystem::path& config, bool deep) {
  zv::hide_from_children(zv::secret_environment_variables());
  zv::Runtime runtime;
  zv::daemon::DoctorOptions options;
  options.config_path = config;
  options.deep = deep;
  std::printf("Checking the node configured in %s\n",
              zv::printable(config.string(), kMaxErrorText).c_str());
  std::fflush(stdout);
  const auto report = runtime.block_on(zv::daemon::run_doctor(runtime, options));
  std::fputs(zv::daemon::format_report(report).c_str(), stdout);
  std::fflush(stdout);
  runtime.shutdown();
  return report.healthy() ? 0 : 1;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// `zorventis-agentd pause|resume|status`: one request to the running daemon.
int run_control_command(const std::string& request, const std::string& socket) {
  std::filesystem::path path = socket;
  if (path.empty()) {
    const bool root = ::geteuid() == 0;
    auto folder = zv::daemon::control_folder(process_env, root);
    if (!folder) {
      std::fprintf(stderr,
                   "zorventis-agentd: no runtime folder (XDG_RUNTIME_DIR is not set): pass "
                   "--socket PATH\n");
      return 2;
    }
    path = *folder / zv::daemon::kControlSocketName;
    // Root with a session of its own (XDG_RUNTIME_DIR=/run/user/0) and no daemon there means
    // the system service.
    const std::filesystem::path service =
        std::filesystem::path("/run/zorventis-agent") / zv::daemon::kControlSocketName;
    std::error_code ec;
    if (root && !std::filesystem::exists(path, ec) && std::filesystem::exists(service, ec)) {
      path = service;
    }
  }
  auto answer = zv::daemon::control_request(path, request);
  if (!answer) {
    std::fprintf(stderr, "zorventis-agentd: %s\n",
                 zv::printable(answer.error().chain(), kMaxErrorText).c_str());
    return 1;
  }
  const std::string line = zv::daemon::describe_control_answer(*answer);
  std::printf("%s\n", line.c_str());
  return line.rfind("error: ", 0) == 0 || line.rfind("unreadable answer", 0) == 0 ? 1 : 0;
}

// What the daemon has told of the work state so far.
struct WorkLog {
  std::string reason;
  std::vector<std::string> unreadable;
};

// One line when the node stops or starts taking work, or is paused for another reason; a
// warning when a condition set in the configuration cannot be read here.
void log_work_state(const zv::WorkState& state, WorkLog& told) {
  if (state.unreadable != told.unreadable) {
    told.unreadable = state.unreadable;
    std::string names;
    for (const auto& n : state.unreadable) names += (names.empty() ? "" : ", ") + n;
    if (!names.empty()) {
      log_line(Priority::kWarning,
               "work conditions not readable on this machine, so without effect: " + names);
    }
  }
  if (state.reason == told.reason) return;
  told.reason = state.reason;
  if (state.paused) {
    log_line(Priority::kNotice, "work paused: " + zv::printable(state.reason));
  } else {
    log_line(Priority::kNotice, "work resumed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_file;
  long drain_seconds = 30;
  std::optional<zv::daemon::ListenAddress> metrics_listen;
  const bool doctor = argc > 1 && std::string_view(argv[1]) == "doctor";
  const std::string verb = argc > 1 ? argv[1] : "";
  const bool control = verb == "pause" || verb == "resume" || verb == "status";
  std::string socket;
  bool deep = false;
  for (int i = (doctor || control) ? 2 : 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (arg == "--version") {
      std::printf("zorventis-agentd %s\n", zv::kProgramVersion);
      return 0;
    }
    if (doctor && arg == "--deep") {
      deep = true;
      continue;
    }
    if (control && arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
      continue;
    }
    if (!control && arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
      continue;
    }
    if (!doctor && !control && arg == "--drain" && i + 1 < argc) {
      char* end = nullptr;
      drain_seconds = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || drain_seconds < 0 || drain_seconds > 86'400) {
        std::fprintf(stderr, "zorventis-agentd: --drain takes whole seconds from 0 to 86400\n");
        return 2;
      }
      continue;
    }
    if (!doctor && !control && arg == "--metrics-listen" && i + 1 < argc) {
      auto parsed = zv::daemon::parse_listen_address(argv[++i]);
      if (!parsed) {
        std::fprintf(stderr, "zorventis-agentd: %s\n", parsed.error().top().c_str());
        return 2;
      }
      metrics_listen = *parsed;
      continue;
    }
    std::fprintf(stderr, "zorventis-agentd: unknown argument \"%s\" (see --help)\n", arg.c_str());
    return 2;
  }

  if (control) return run_control_command(verb, socket);
  if (doctor) {
    return run_doctor_command(config_file.empty() ? zv::config_path()
                                                  : std::filesystem::path(config_file),
                              deep);
  }

  // Taken before anything could start a program that would inherit the manager's socket.
  const ServiceManager service = ServiceManager::from_environment();
  const std::filesystem::path path = config_file.empty() ? zv::config_path() : std::filesystem::path(config_file);
  auto loaded = zv::AgentConfig::load(path);
  if (!loaded) {
    const std::string why = zv::printable(loaded.error().chain(), kMaxErrorText);
    log_line(Priority::kErr, "zorventis-agentd: " + why);
    service.notify("STATUS=" + ServiceManager::status("cannot load the configuration: " + why));
    return 1;
  }

  // Served before the agent starts; declared before the runtime, so that it outlives the
  // runtime's threads that feed it.
  std::unique_ptr<zv::daemon::MetricsFeed> metrics;
  if (metrics_listen) {
    auto opened = zv::daemon::MetricsFeed::open(*metrics_listen);
    if (!opened) {
      const std::string why = zv::printable(opened.error().chain(), kMaxErrorText);
      log_line(Priority::kErr, "zorventis-agentd: " + why);
      service.notify("STATUS=" + ServiceManager::status("cannot serve metrics: " + why));
      return 2;
    }
    metrics = std::move(*opened);
    log_line("serving metrics at " + metrics->url());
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
  std::optional<zv::TaskHandle> engine_watch;
  if (metrics) {
    metrics->observe(options);
    auto check = zv::daemon::engine_check_for(loaded->ai_engine);
    engine_watch = zv::spawn(runtime.executor(),
                             zv::daemon::watch_engine(metrics.get(), std::move(check)), "engine");
  }
  // When the node takes work; `zorventis-agentd pause|resume` steer it through the socket.
  zv::WorkGate::Options gate_options;
  gate_options.on_change = [told = WorkLog()](const zv::WorkState& state,
                                              const zv::WorkConditions&) mutable {
    log_work_state(state, told);
  };
  auto gate = zv::WorkGate::create(runtime, loaded->work_conditions,
                                   zv::machine_work_sources(options.probe), gate_options);
  gate->start();
  options.work_gate = gate;
  std::unique_ptr<zv::daemon::ControlServer> control_server;
  if (auto folder = zv::daemon::control_folder(process_env, ::geteuid() == 0)) {
    auto served = zv::daemon::ControlServer::open(runtime, *folder, gate);
    if (served) {
      control_server = std::move(*served);
    } else {
      // The node works without it; only pause and resume from the command line are lost.
      log_line(Priority::kWarning,
               "no control socket: " + zv::printable(served.error().chain(), kMaxErrorText));
    }
  } else {
    log_line(Priority::kWarning, "no control socket: no runtime folder (XDG_RUNTIME_DIR unset)");
  }
  auto agent = zv::Agent::create(runtime, *loaded, options);
  auto [tx, rx] = zv::Channel<zv::AgentEvent>::create(runtime.executor());
  auto printer = zv::spawn(runtime.executor(), print_events(std::move(rx), &service, metrics.get()),
                           "event-log");
  std::optional<zv::TaskHandle> watchdog;
  if (auto interval = service.watchdog_interval()) {
    watchdog = zv::spawn(runtime.executor(), feed_watchdog(&service, *interval), "watchdog");
  }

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
      log_line(Priority::kNotice, "stopping");
      service.notify("STOPPING=1\nSTATUS=stopping");
      runtime.shutdown();
      return 0;
    }
    if (start_result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  auto result = start_result.get();
  if (!result) {
    const std::string why = zv::printable(result.error().top(), kMaxErrorText);
    log_line(Priority::kErr, "zorventis-agentd: " + why);
    service.notify("STATUS=" + ServiceManager::status("start failed: " + why));
    runtime.shutdown();
    return 1;
  }
  if (metrics) metrics->started();
  const auto cfg = agent->config();
  const std::string running = "running as node " + zv::printable(cfg.node_id.value_or("?")) +
                              " (" + zv::printable(cfg.node_name) + ")";
  log_line(running + ", engine " + zv::printable(cfg.ai_engine.provider) + " at " +
           zv::printable(cfg.ai_engine.ollama_url));
  service.notify("READY=1\nSTATUS=" + ServiceManager::status(running));
  const int signo = stopped.get();
  const std::string draining = "finishing running tasks (up to " +
                               std::to_string(drain_seconds) + " s)";
  log_line(Priority::kNotice, std::string("received ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") +
                                  ", " + draining + "; a second signal stops at once");
  service.notify("STOPPING=1\nSTATUS=" + draining);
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
      log_line(Priority::kNotice, "second signal, stopping now");
      break;
    }
  }
  control_server.reset();
  runtime.block_on(gate->stop());
  printer.stop();
  if (watchdog) watchdog->stop();
  if (engine_watch) engine_watch->stop();
  runtime.shutdown();
  log_line(Priority::kNotice, "stopped");
  return 0;
}
