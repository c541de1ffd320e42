#pragma once

// The boundary between zorventis-agentd and its metrics module (zorventis-agentd-metrics.so),
// which serves the Prometheus text format over HTTP. The module is loaded only when the
// operator asks for metrics, so the daemon without them maps none of the HTTP server's and
// the metrics library's code. Only standard types cross this boundary: the module is built
// from this header alone and links none of the agent's libraries.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::metrics {

// Raised whenever anything below changes; the daemon refuses a module of another version.
inline constexpr int kInterfaceVersion = 1;

// The module's one exported symbol, a MetricsOpenFn.
inline constexpr const char* kOpenSymbol = "zv_agentd_metrics_open";

// The file name of the module, beside the program or in ../lib/zorventis-agent/ from it.
inline constexpr const char* kModuleFileName = "zorventis-agentd-metrics.so";

// What one task message tells about its task.
enum class TaskStep : std::uint8_t {
  kAccepted,   // task:accept
  kRejected,   // task:reject
  kStarted,    // task:progress 10: it runs
  kCompleted,  // task:complete
  kFailed,     // task:fail
  kFinished,   // task:progress 100: it no longer runs
};

struct TaskFigures {
  TaskStep step = TaskStep::kAccepted;
  // As the backend sent them; the module bounds what becomes a label.
  std::string_view task_id;
  std::string_view task_type;
  std::string_view model;
  std::chrono::steady_clock::time_point at;  // when the node queued the message
  // Completed and failed: how long the task ran on the engine (the processing time reported
  // to the backend).
  std::chrono::milliseconds engine_time{0};
};

// A metrics endpoint that is listening. Every call is safe from any thread.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // The port it listens on (the one chosen when the address asked for port 0).
  [[nodiscard]] virtual std::uint16_t port() const = 0;

  virtual void task(const TaskFigures& figures) = 0;
  // A connection to the backend opened: counted, and the connected state set unless
  // `current` is false (a later event has already told where the connection stands).
  virtual void connected(bool current) = 0;
  virtual void disconnected() = 0;
  virtual void heartbeat_sent() = 0;
  virtual void heartbeat_acknowledged(std::chrono::steady_clock::time_point at) = 0;
  virtual void engine_reachable(bool reachable) = 0;

  // The text a scrape of /metrics returns now.
  [[nodiscard]] virtual std::string scrape() = 0;
};

// Starts an endpoint on `listen`, a numeric address and port ("127.0.0.1:9100",
// "[::1]:9100"). Returns null with the reason in `error` when the address cannot be served or
// `interface_version` is not this module's.
using MetricsOpenFn = Endpoint* (*)(int interface_version, const char* listen, std::string* error);

}  // namespace zv::metrics
