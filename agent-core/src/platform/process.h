#pragma once

// Starting other programs: found through PATH, arguments passed as a list (never through a
// shell, so no argument can change what runs).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zv {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the program ended by a signal
  std::string stdout_text;
  [[nodiscard]] bool success() const { return exit_code == 0; }
};

struct RunOptions {
  RunOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  // The program, with every process it started, is killed when it runs longer. Every child
  // has a limit: a helper program that hangs (a graphics tool on a wedged driver) must not
  // hold a thread of the blocking pool for good.
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_output = 4u << 20;  // bytes of standard output kept
  // Whether the program reaches the network. One that does not (nvidia-smi, tar) is given no
  // proxy variable (http_proxy, https_proxy, no_proxy and the like), which can hold a proxy's
  // password.
  bool uses_network = false;
};

// Runs `program` with `args` in a process group of its own, standard input from /dev/null,
// standard error discarded, and waits for it and its output within the time limit. Blocking:
// call it on the blocking pool. An error means the program could not be started (for example
// it is not installed) or was killed, with its group, after the time limit.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options = RunOptions());

// Whether `name` is a proxy variable (http_proxy, HTTPS_PROXY, no_proxy...: it ends in "_proxy"
// in any case), which programs that never use the network are not given.
bool is_proxy_variable(std::string_view name);

// Environment variables that programs we start never see, from now on: those through which
// this process was given secrets (keys), which a helper program has no use for and which one
// that outlives us (an engine started in the background) would otherwise keep.
void hide_from_children(const std::vector<std::string>& names);

// Kills (SIGKILL) the process group of every program that a run_process call of this process
// still waits for, which then returns its error at once. For a shutdown that cannot wait out
// the time limits.
void kill_running_programs();

// Starts `program` with `args` in a new session with every standard stream on /dev/null and
// does not wait for it; it keeps running after this process ends. It keeps the proxy
// variables: the program started this way is the engine, whose model downloads go through the
// proxy too.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace zv
