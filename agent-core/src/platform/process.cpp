#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

extern char** environ;

namespace zv {

namespace {

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The exit code of the child once it has ended (-1 when it was ended by a signal).
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

struct HiddenVariables {
  std::mutex mutex;
  std::vector<std::string> names;  // each with its "=" appended
};

HiddenVariables& hidden_variables() {
  static auto* hidden = new HiddenVariables();  // NOLINT: used by threads until the very end
  return *hidden;
}

// Whether the entry "NAME=value" sets a proxy variable.
bool sets_proxy(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq != std::string_view::npos && is_proxy_variable(entry.substr(0, eq));
}

// This process's environment without the hidden variables, and without the proxy variables
// unless `with_proxy`. The strings stay owned by environ.
std::vector<char*> child_environment(bool with_proxy) {
  auto& hidden = hidden_variables();
  std::lock_guard lock(hidden.mutex);
  std::vector<char*> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool secret = std::any_of(hidden.names.begin(), hidden.names.end(),
                                    [&](const std::string& n) { return entry.starts_with(n); });
    if (!secret && (with_proxy || !sets_proxy(entry))) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

// True once the child has ended. It stays unreaped (a zombie, its pid not free for reuse)
// until wait_child.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

// The programs that run_process calls wait for. A pid leaves the set before it is reaped, so a
// kill through the set never reaches a reused pid.
struct RunningPrograms {
  std::mutex mutex;
  std::set<pid_t> groups;
};

RunningPrograms& running_programs() {
  static auto* running = new RunningPrograms();  // NOLINT: used by threads until the very end
  return *running;
}

// Keeps `pid` in the set of running programs while it lives.
class RunningProgram {
 public:
  explicit RunningProgram(pid_t pid) : pid_(pid) {
    auto& r = running_programs();
    std::lock_guard lock(r.mutex);
    r.groups.insert(pid_);
  }
  ~RunningProgram() { release(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Before the child is reaped.
  void release() {
    if (pid_ <= 0) return;
    auto& r = running_programs();
    std::lock_guard lock(r.mutex);
    r.groups.erase(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

}  // namespace

bool is_proxy_variable(std::string_view name) {
  constexpr std::string_view kSuffix = "_proxy";
  if (name.size() <= kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

void hide_from_children(const std::vector<std::string>& names) {
  auto& hidden = hidden_variables();
  std::lock_guard lock(hidden.mutex);
  for (const auto& n : names) {
    std::string with_sign = n + "=";
    if (std::find(hidden.names.begin(), hidden.names.end(), with_sign) == hidden.names.end()) {
      hidden.names.push_back(std::move(with_sign));
    }
  }
}

void kill_running_programs() {
  auto& r = running_programs();
  std::lock_guard lock(r.mutex);
  for (pid_t group : r.groups) kill(-group, SIGKILL);
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Error("running " + program).caused_by(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // see start_detached
  // A group of its own, so that a limit that passes ends whatever the program started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto argv = make_argv(program, args);
  auto env = child_environment(options.uses_network);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return Error("running " + program).caused_by(std::strerror(rc));
  }
  RunningProgram running(pid);

  ProcessOutput out;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.stdout_text.size() < options.max_output) {
      out.stdout_text.append(buf,
                             std::min<std::size_t>(n, options.max_output - out.stdout_text.size()));
    }
  }
  close(pipe_fds[0]);
  // The output has ended; the program itself may not have (it closed its output, or left a
  // child behind that holds it): its exit is awaited within the same limit.
  while (!timed_out && !child_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) kill(-pid, SIGKILL);
  running.release();
  const int exit_code = wait_child(pid);
  if (timed_out) return Error("running " + program, ErrorKind::kTimeout).caused_by("timed out");
  out.exit_code = exit_code;
  return out;
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours: a program that outlives us would otherwise keep our sockets, and so
  // our connections and listening ports, open after we end.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = make_argv(program, args);
  auto env = child_environment(/*with_proxy=*/true);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("starting " + program).caused_by(std::strerror(rc));
  // Reap the child when it ends so that it does not linger as a zombie while we run.
  std::thread([pid] { wait_child(pid); }).detach();
  return Result<void>();
}

}  // namespace zv
