// The daemon's modes: running the node, and the two one-shot verbs that talk about it.

#include "daemon/run.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
#include "platform/url.h"
#include "platform/version.h"

namespace zv::daemon {

namespace {

// Errors may quote a file or an answer: long enough to read, never a forged line.
constexpr std::size_t kMaxErrorText = 2000;

const LineWriter& log_writer() {
  static const LineWriter writer;
  return writer;
}

void log_line(Priority priority, const std::string& line) { log_writer().write(priority, line); }
void log_line(const std::string& line) { log_line(Priority::kInfo, line); }

void log_task_message(const zv::TaskMessage& m) {
  if (auto line = describe_task_message(m)) {
    log_line(priority_of(m), *line);
  }
}

// Logs every event and tells the manager when the connection comes and goes.
zv::Awaitable<void> print_events(zv::EventReceiver events, const ServiceManager* service,
                                 MetricsFeed* metrics) {
  while (auto e = co_await events.recv()) {
    log_line(priority_of(*e), describe_event(*e));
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

}  // namespace

int run_doctor_command(const std::filesystem::path& config, bool deep) {
  zv::hide_from_children(zv::secret_environment_variables());
  zv::Runtime runtime;
  DoctorOptions options;
  options.config_path = config;
  options.deep = deep;
  std::printf("Checking the node configured in %s\n",
              zv::printable(config.string(), kMaxErrorText).c_str());
  std::fflush(stdout);
  const auto report = runtime.block_on(run_doctor(runtime, options));
  std::fputs(format_report(report).c_str(), stdout);
  std::fflush(stdout);
  runtime.shutdown();
  return report.healthy() ? 0 : 1;
}

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

}  // namespace

int run_control_command(const std::string& request, const std::string& socket) {
  std::filesystem::path path = socket;
  if (path.empty()) {
    const bool root = ::geteuid() == 0;
    auto folder = control_folder(process_env, root);
    if (!folder) {
      std::fprintf(stderr,
                   "zorventis-agentd: no runtime folder (XDG_RUNTIME_DIR is not set): pass "
                   "--socket PATH\n");
      return 2;
    }
    path = *folder / kControlSocketName;
    // Root with a session of its own (XDG_RUNTIME_DIR=/run/user/0) and no daemon there means
    // the system service.
    const std::filesystem::path service =
        std::filesystem::path("/run/zorventis-agent") / kControlSocketName;
    std::error_code ec;
    if (root && !std::filesystem::exists(path, ec) && std::filesystem::exists(service, ec)) {
      path = service;
    }
  }
  auto answer = control_request(path, request);
  if (!answer) {
    std::fprintf(stderr, "zorventis-agentd: %s\n",
                 zv::printable(answer.error().chain(), kMaxErrorText).c_str());
    return 1;
  }
  const std::string line = describe_control_answer(*answer);
  std::printf("%s\n", line.c_str());
  return line.rfind("error: ", 0) == 0 || line.rfind("unreadable answer", 0) == 0 ? 1 : 0;
}

namespace {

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

// What the main thread waits for, told by the runtime's threads: the start's outcome, the
// signals that came, and the end of the drain. The main thread sleeps until one of them
// changes; nothing looks again on a timer.
class MainEvents {
 public:
  struct State {
    std::optional<zv::Result<void>> start;
    int signals = 0;
    int first_signal = 0;
    bool drained = false;
  };

  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(state_);
    }
    changed_.notify_all();
  }
  template <class Ready>
  void wait(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready(state_); });
  }
  [[nodiscard]] State snapshot() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
};

// Counts SIGINT and SIGTERM for as long as the set lives; the first one's number is kept.
void catch_signals(boost::asio::signal_set& signals, MainEvents& events) {
  signals.async_wait([&signals, &events](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    events.update([signo](MainEvents::State& m) {
      if (m.signals++ == 0) m.first_signal = signo;
    });
    catch_signals(signals, events);
  });
}

}  // namespace

int run_node(const Arguments& args) {
  // Taken before anything could start a program that would inherit the manager's socket.
  const ServiceManager service = ServiceManager::from_environment();
  const std::filesystem::path path =
      args.config_file.empty() ? zv::config_path() : std::filesystem::path(args.config_file);
  auto loaded = zv::AgentConfig::load(path);
  if (!loaded) {
    const std::string why = zv::printable(loaded.error().chain(), kMaxErrorText);
    log_line(Priority::kErr, "zorventis-agentd: " + why);
    service.notify("STATUS=" + ServiceManager::status("cannot load the configuration: " + why));
    return 1;
  }

  // Served before the agent starts; declared before the runtime, so that it outlives the
  // runtime's threads that feed it.
  std::unique_ptr<MetricsFeed> metrics;
  if (args.metrics_listen) {
    auto opened = MetricsFeed::open(*args.metrics_listen);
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
  MainEvents events;
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  catch_signals(signals, events);

  zv::Agent::Options options = zv::machine_agent_options(runtime);
  options.config_path = path;
  options.task_message_observer = log_task_message;
  std::optional<zv::TaskHandle> engine_watch;
  if (metrics) {
    metrics->observe(options);
    auto check = engine_check_for(loaded->ai_engine);
    engine_watch =
        zv::spawn(runtime.executor(), watch_engine(metrics.get(), std::move(check)), "engine");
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
  std::unique_ptr<ControlServer> control_server;
  if (auto folder = control_folder(process_env, ::geteuid() == 0)) {
    auto served = ControlServer::open(runtime, *folder, gate);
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
  auto [tx, rx] =
      zv::Channel<zv::AgentEvent>::create(runtime.executor(), zv::kEventChannelCapacity);
  auto printer = zv::spawn(runtime.executor(), print_events(std::move(rx), &service, metrics.get()),
                           "event-log");
  std::optional<zv::TaskHandle> watchdog;
  if (auto interval = service.watchdog_interval()) {
    watchdog = zv::spawn(runtime.executor(), feed_watchdog(&service, *interval), "watchdog");
  }

  log_line("zorventis-agentd " + std::string(zv::kProgramVersion) + ": starting with " +
           zv::printable(path.string(), kMaxErrorText));
  boost::asio::co_spawn(runtime.executor(), agent->start(std::move(tx)),
                        [&events](std::exception_ptr e, zv::Result<void> r) {
                          if (e) r = zv::Error("agent start failed unexpectedly");
                          events.update([&r](MainEvents::State& m) { m.start = std::move(r); });
                        });
  // Either the start finishes or a signal arrives first.
  events.wait([](const MainEvents::State& m) { return m.start.has_value() || m.signals > 0; });
  if (events.snapshot().signals > 0) {
    log_line(Priority::kNotice, "stopping");
    service.notify("STOPPING=1\nSTATUS=stopping");
    runtime.shutdown();
    return 0;
  }
  auto result = *events.snapshot().start;
  if (!result) {
    const std::string why = zv::printable(result.error().chain(), kMaxErrorText);
    log_line(Priority::kErr, "zorventis-agentd: " + why);
    service.notify("STATUS=" + ServiceManager::status("start failed: " + why));
    runtime.shutdown();
    return 1;
  }
  if (metrics) metrics->started();
  const auto cfg = agent->config();
  const std::string running = "running as node " + zv::printable(cfg.node_id.value_or("?")) + " (" +
                              zv::printable(cfg.node_name) + ")";
  log_line(running + ", engine " + zv::printable(cfg.ai_engine.provider) + " at " +
           zv::printable(zv::address_for_display(cfg.ai_engine.ollama_url)));
  service.notify("READY=1\nSTATUS=" + ServiceManager::status(running));
  events.wait([](const MainEvents::State& m) { return m.signals > 0; });
  const int signo = events.snapshot().first_signal;
  const std::string draining =
      "finishing running tasks (up to " + std::to_string(args.drain_seconds) + " s)";
  log_line(Priority::kNotice, std::string("received ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") +
                                  ", " + draining + "; a second signal stops at once");
  service.notify("STOPPING=1\nSTATUS=" + draining);
  // A second signal cuts the drain short.
  boost::asio::co_spawn(runtime.executor(), agent->drain(std::chrono::seconds(args.drain_seconds)),
                        [&events](std::exception_ptr) {
                          events.update([](MainEvents::State& m) { m.drained = true; });
                        });
  events.wait([](const MainEvents::State& m) { return m.drained || m.signals > 1; });
  if (!events.snapshot().drained) log_line(Priority::kNotice, "second signal, stopping now");
  control_server.reset();
  runtime.block_on(gate->stop());
  printer.stop();
  if (watchdog) watchdog->stop();
  if (engine_watch) engine_watch->stop();
  runtime.shutdown();
  log_line(Priority::kNotice, "stopped");
  return 0;
}

}  // namespace zv::daemon
