#pragma once

// The headless agent as a child process of a bench program, with a throw-away configuration
// and the development backend and engine in the bench's own process, for the runs that measure
// it from outside (chaos_run, flood_run).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/json.h"

namespace zv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Resident memory in KiB; 0 when it cannot be read.
  [[nodiscard]] long rss_kib() const { return status_kib("VmRSS:"); }
  // The most resident memory it has had, in KiB; 0 when it cannot be read.
  [[nodiscard]] long peak_rss_kib() const { return status_kib("VmHWM:"); }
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
  [[nodiscard]] long status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
  }

  pid_t pid_ = -1;
};

// zorventis-agentd of the bench's own build.
inline fs::path default_agent_program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" /
         "zorventis-agentd";
}

// A folder of its own under /tmp, removed with everything in it when this goes.
class WorkFolder {
 public:
  explicit WorkFolder(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Empty when the folder could not be made.
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The agent's configuration for `backend` and `engine`, written to `file`.
// `extra` members are added (or replace those above).
inline void write_agent_config(const fs::path& file, const devnet::FakeBackend& backend,
                               const devnet::FakeEngine& engine, const std::string& node_name,
                               int max_concurrent_tasks, const json& extra = json::object()) {
  json config{{"backendUrl", backend.base_url()},
              {"wsUrl", backend.ws_base_url()},
              {"nodeName", node_name},
              {"aiEngine", {{"provider", "ollama"}, {"ollamaUrl", engine.base_url()}}},
              {"maxConcurrentTasks", max_concurrent_tasks}};
  for (const auto& [key, value] : extra.items()) config[key] = value;
  std::ofstream(file) << config.dump();
}

// The node id of the agent once `backend` has confirmed its connection, or nullopt (with the
// reason on stderr, naming `bench` and the agent's `log`) when it did not start or connect
// within 30 s.
inline std::optional<std::string> connected_node(const AgentProcess& agent,
                                                 const devnet::FakeBackend& backend,
                                                 const char* bench, const fs::path& log) {
  if (!agent.started()) {
    std::fprintf(stderr, "%s: cannot start the agent\n", bench);
    return std::nullopt;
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
    std::fprintf(stderr, "%s: the agent did not connect (its log: %s)\n", bench, log.c_str());
    return std::nullopt;
  }
  return node_id;
}

}  // namespace zv::bench
