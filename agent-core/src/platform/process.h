#pragma once

// Starting other programs: found through PATH, arguments passed as a list (never through a
// shell, so no argument can change what runs).

#include <chrono>
#include <optional>
#include <string>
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
  // The program is killed when it runs longer; nullopt waits as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_output = 4u << 20;  // bytes of standard output kept
};

// Runs `program` with `args`, standard input from /dev/null, standard error discarded, and
// waits for it. Blocking: call it on the blocking pool. An error means the program could not
// be started (for example it is not installed) or was killed after the time limit.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options = RunOptions());

// Starts `program` with `args` in a new session with every standard stream on /dev/null and
// does not wait for it; it keeps running after this process ends.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace zv
