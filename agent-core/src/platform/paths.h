#pragma once

// Where the agent keeps per-user files, and the machine's name, as the operating system reports
// them. Nothing here creates or touches a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zv {

// The environment lookups the path helpers depend on; replaceable so that tests can run
// without touching the process environment. The default reads the process environment.
struct PathEnv {
  PathEnv();
  // Returns the variable's value, or nullopt when it is unset.
  std::function<std::optional<std::string>(const char* name)> get;
};

// The per-user configuration directory: "$XDG_CONFIG_HOME" when it is set to an absolute path,
// else "$HOME/.config" (on macOS "$HOME/Library/Application Support"). The home directory is
// taken from HOME when it is absolute, else from the password database. nullopt when no
// absolute directory can be determined.
std::optional<std::filesystem::path> user_config_dir(const PathEnv& env = PathEnv());

// The directory for temporary files ("$TMPDIR" or the system default).
std::filesystem::path temp_dir();

// The machine's host name, or nullopt when it cannot be read. The name is returned as the
// operating system gives it; checking that it is valid text is the caller's choice.
std::optional<std::string> host_name();

}  // namespace zv
