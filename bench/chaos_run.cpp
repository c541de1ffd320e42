// chaos_run: the headless agent against a development backend that drops its connection or
// restarts every ~2 s while 1,000 tasks come in. It reports how long the node took to come
// back after each fault, what became of every task and how the agent's resident memory moved
// after a warm-up run of as many tasks, and exits 1 when the node lost a task, missed a
// reconnect, hung or grew by 1 MiB or more.
//
//   chaos_run [--tasks N] [--warmup N] [--fault-every MS] [--agent PATH]
//
// The agent (zorventis-agentd from the same build by default) runs as a child process with a
// throw-away configuration; the backend and the engine run in this process on loopback.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/src/chaos.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/json.h"
#include "platform/runtime.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zv::devnet::ChaosOptions;
using zv::devnet::ChaosReport;
using zv::devnet::FakeBackend;
using zv::devnet::FakeEngine;

struct Args {
  std::size_t tasks = 1000;
  std::size_t warmup = 1000;
  std::chrono::milliseconds fault_every{2000};
  fs::path agent;
};

std::optional<std::size_t> number(std::string_view text) {
  std::size_t v = 0;
  const auto end = text.data() + text.size();
  if (text.empty() || std::from_chars(text.data(), end, v).ptr != end) return std::nullopt;
  return v;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  a.agent = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" /
            "zorventis-agentd";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    const auto n = number(value);
    if (flag == "--agent") {
      a.agent = value;
    } else if (flag == "--tasks" && n && *n > 0) {
      a.tasks = *n;
    } else if (flag == "--warmup" && n) {
      a.warmup = *n;
    } else if (flag == "--fault-every" && n && *n > 0) {
      a.fault_every = std::chrono::milliseconds(*n);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return a;
}

// The agent process, ended (SIGTERM, then SIGKILL) when this goes.
class AgentProcess {
 public:
  AgentProcess(const fs::path& program, const fs::path& config, const fs::path& log,
               const fs::path& home) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Not the backend's sockets: a child holding its listening socket keeps the port taken.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> env_text{"XDG_CONFIG_HOME=" + home.string(), "HOME=" + home.string(),
                                      "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string prog = program.string(), flag = "--config", cfg = config.string();
    char* argv[] = {prog.data(), flag.data(), cfg.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() { stop(10s); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Resident memory in KiB; 0 when it cannot be read.
  [[nodiscard]] long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }
  // SIGTERM, and SIGKILL when it has not ended within `limit`. True when it ended by itself.
  bool stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
      }
      usleep(10'000);
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: chaos_run [--tasks N] [--warmup N] [--fault-every MS] [--agent PATH]\n");
    return 2;
  }
  char pattern[] = "/tmp/zv-chaos-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const fs::path work = pattern;
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_work{work};

  zv::Runtime rt;
  int code = 0;  // the backend and engine end before the runtime
  {
    FakeBackend backend(rt.executor());
    FakeEngine::Options eo;
    eo.answer_delay = 20ms;  // tasks are in flight when a fault comes
    FakeEngine engine(rt.executor(), eo);
    const zv::json config{{"backendUrl", backend.base_url()},
                          {"wsUrl", backend.ws_base_url()},
                          {"nodeName", "Node-chaos"},
                          {"aiEngine", {{"provider", "ollama"}, {"ollamaUrl", engine.base_url()}}},
                          {"maxConcurrentTasks", 32}};
    std::ofstream(work / "config.json") << config.dump();

    AgentProcess agent(args->agent, work / "config.json", work / "agent.log", work);
    if (!agent.started()) {
      std::fprintf(stderr, "chaos_run: cannot start %s\n", args->agent.c_str());
      return 2;
    }
    std::string node_id;
    backend.wait_until(
        [&] {
          for (const auto& c : backend.connections()) {
            if (c.open && c.confirmed) node_id = c.node_id;
          }
          return !node_id.empty();
        },
        30s);
    if (node_id.empty()) {
      std::fprintf(stderr, "chaos_run: the agent did not connect (its log: %s)\n",
                   (work / "agent.log").c_str());
      return 1;
    }

    ChaosOptions chaos;
    chaos.fault_every = args->fault_every;
    chaos.task_every = 60ms;
    chaos.model = FakeEngine::default_models().front().name;
    chaos.order = zv::devnet::TaskOrder("completion", chaos.model, zv::json{{"prompt", "chaos"}});
    if (args->warmup > 0) {
      chaos.tasks = args->warmup;
      chaos.seed = 7;
      (void)zv::devnet::run_chaos(backend, node_id, chaos);
    }
    const long rss_before = agent.rss_kib();
    chaos.tasks = args->tasks;
    chaos.seed = 1;
    const auto started = std::chrono::steady_clock::now();
    const ChaosReport report = zv::devnet::run_chaos(backend, node_id, chaos);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    const long rss_after = agent.rss_kib();
    const bool alive = agent.running();
    const bool clean_stop = agent.stop(60s);

    std::printf("chaos run: %zu tasks in %lld s, a fault every ~%lld ms\n", args->tasks,
                static_cast<long long>(took.count()),
                static_cast<long long>(args->fault_every.count()));
    std::printf("%s", report.summary().c_str());
    std::printf("agent RSS: %ld KiB after the warm-up, %ld KiB at the end (%+ld KiB)\n", rss_before,
                rss_after, rss_after - rss_before);
    std::printf("agent still running at the end: %s; stopped cleanly on SIGTERM: %s\n",
                alive ? "yes" : "no", clean_stop ? "yes" : "no");
    constexpr long kFlatKiB = 1024;
    if (!alive || !clean_stop || report.lost > 0 || report.missed_reconnects > 0 ||
        !report.connected_at_end || report.never_assigned > 0 ||
        rss_after - rss_before >= kFlatKiB) {
      std::printf(
          "FAILED: the node must stay up, come back after every fault, lose no task and "
          "grow by less than %ld KiB\n",
          kFlatKiB);
      code = 1;
    }
  }
  return code;
}
