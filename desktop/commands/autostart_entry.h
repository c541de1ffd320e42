#pragma once

// Start at login: an XDG autostart entry, zorventis-agent-desktop.desktop in the per-user
// autostart folder ($XDG_CONFIG_HOME/autostart/, else ~/.config/autostart/), that starts this
// program. There is no entry until the operator asks for one; turning it off removes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_mutex.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::desktop {

inline constexpr std::string_view kAutostartFileName = "zorventis-agent-desktop.desktop";

// The entry's path for the configuration folder that `paths` names; nullopt when no folder
// can be determined (neither an absolute XDG_CONFIG_HOME nor a home folder).
std::optional<std::filesystem::path> autostart_file(const PathEnv& paths);

// The Exec value that starts `program` (an absolute path) without arguments, as written in
// the file: the path quoted when it holds a character the format reserves (with ", `, $ and
// backslash escaped inside the quotes), every % doubled so that no part of it reads as a field
// code, and then the value's own escapes (backslash, newline, tab, carriage return). Refused: a
// relative path, text that is not UTF-8, and control characters other than tab, newline and
// carriage return, which the format cannot carry.
Result<std::string> desktop_exec_value(std::string_view program);

// The program an Exec value as written in a file starts (its first argument, decoded the way
// the writer above encodes it); nullopt when the value does not decode, or its first argument
// holds a field code.
std::optional<std::string> desktop_exec_program(std::string_view value);

// The whole autostart entry for `program`.
Result<std::string> autostart_entry(std::string_view program);

// Whether the entry in `text` starts `program` at login: its Exec names `program`, and it is
// not switched off (Hidden=true, or X-GNOME-Autostart-enabled=false as the session's own
// settings write it).
bool autostart_entry_starts(std::string_view text, std::string_view program);

// The start-at-login entry: what it starts and where the per-user folders are.
struct AutostartOptions {
  AutostartOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  // The program the entry starts, an absolute path; empty when it could not be told.
  std::filesystem::path program;
  // Where XDG_CONFIG_HOME and HOME are read.
  PathEnv paths;
};

// This program's entry, read and changed one change at a time, so that each answer tells the
// entry as that change left it. File work runs on the blocking pool.
class AutostartEntry {
 public:
  AutostartEntry(Runtime& runtime, AutostartOptions options);

  // Whether the entry exists and starts this program. A file that exists but cannot be read
  // is an error, not "off".
  Awaitable<Result<bool>> enabled();
  // Writes the entry atomically (creating the folder) or removes it, then answers as read
  // back. A folder that cannot be written is an error with the reason.
  Awaitable<Result<bool>> set(bool enable);

 private:
  Runtime& runtime_;
  const AutostartOptions options_;
  AsyncMutex lock_;
};

}  // namespace zv::desktop
