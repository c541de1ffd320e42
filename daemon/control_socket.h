#pragma once

// The running daemon's control socket: `zorventis-agentd pause|resume|status` reach the daemon
// through a Unix stream socket, `control.sock`, in its runtime folder. Only the daemon's own
// user (and root) may use it: the folder is the user's alone and not writable by others, the
// socket is 0600, and the daemon checks each peer's user as well.
//
// The exchange is one line each way: the request "pause", "resume" or "status", and the work
// state's JSON text (see work_state_json), or {"error": "..."} for anything else. A request must
// arrive within 5 s and hold at most 64 bytes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/work_gate.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::daemon {

inline constexpr const char* kControlSocketName = "control.sock";

// The runtime folder: $RUNTIME_DIRECTORY (the first, when the service manager gives several),
// else "$XDG_RUNTIME_DIR/zorventis-agent", else /run/zorventis-agent for root; nullopt when
// none applies. Relative values are ignored.
std::optional<std::filesystem::path> control_folder(
    const std::function<std::optional<std::string>(const char*)>& getenv, bool root);

class ControlServer {
 public:
  // Creates the folder (0700) when missing, refuses one that is a link, belongs to another user
  // or that others may write to, replaces a socket left by a daemon that is gone (one that
  // still answers is another daemon: refused), and starts serving.
  static Result<std::unique_ptr<ControlServer>> open(Runtime& runtime,
                                                     const std::filesystem::path& folder,
                                                     std::shared_ptr<WorkGate> gate);
  // Stops serving and removes the socket.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl, std::filesystem::path path);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
};

// Sends one request to the daemon at `socket` and returns its answer line; blocking, within
// `limit` for connecting, sending and the answer.
Result<std::string> control_request(const std::filesystem::path& socket, std::string_view request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// What an operator reads for an answer: "working", "paused since <time>: <reason>", or the
// daemon's error; a second line names the conditions this machine cannot read.
std::string describe_control_answer(const std::string& answer);

}  // namespace zv::daemon
