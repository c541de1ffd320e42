#pragma once

// The daemon's side of its metrics (--metrics-listen): the address, the module that serves the
// figures (loaded only when they are asked for, see endpoint.h), what the node does turned into
// figures, and the engine's reachability checked on a schedule.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "core/config.h"
#include "daemon/metrics/endpoint.h"
#include "node/events.h"
#include "node/wire.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::daemon {

// Where the endpoint listens.
struct ListenAddress {
  std::string host = "127.0.0.1";  // numeric; an IPv6 address without its brackets
  std::uint16_t port = 0;          // 0: any free port
  bool ipv6 = false;
  // "127.0.0.1:9100" or "[::1]:9100".
  [[nodiscard]] std::string text() const;
};

// "[HOST:]PORT". HOST is a numeric IPv4 address or an IPv6 address in brackets, 127.0.0.1
// when absent, so that the figures leave the machine only when the operator names an address
// that lets them; PORT is 0 to 65535. Host names are refused: the address given is exactly the
// one served.
Result<ListenAddress> parse_listen_address(std::string_view text);

// Where the module is looked for, in order: beside `program`, then in ../lib/zorventis-agent/
// from it (an installed program in bin/).
std::vector<std::filesystem::path> metrics_module_paths(const std::filesystem::path& program);

class MetricsFeed {
 public:
  // Loads the module found for this program (its path read from /proc/self/exe, never from
  // outside input) and starts its endpoint on `address`. Errors: the module not found or not
  // loadable, an address that cannot be served ("cannot listen on ...: <reason>").
  static Result<std::unique_ptr<MetricsFeed>> open(const ListenAddress& address);
  // The same with the module at `module`.
  static Result<std::unique_ptr<MetricsFeed>> open(const std::filesystem::path& module,
                                                   const ListenAddress& address);

  // "http://127.0.0.1:PORT/metrics" with the port actually bound.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] metrics::Endpoint& endpoint() const { return *endpoint_; }

  // Chains this feed after the observers `options` already has (task messages, heartbeats).
  // The feed must outlive the agent.
  void observe(Agent::Options& options);

  // At the time the message was queued for sending (now, when it does not say).
  void task_message(const TaskMessage& m);
  void event(const AgentEvent& e, Clock::time_point at = Clock::now());
  // The agent started: the connection its handshake opened counts. (The handshake reads that
  // connection's event itself; the agent's event channel carries only later ones.)
  void started();

 private:
  MetricsFeed(std::unique_ptr<metrics::Endpoint> endpoint, ListenAddress address);

  std::unique_ptr<metrics::Endpoint> endpoint_;
  ListenAddress address_;
  std::mutex connection_mutex_;
  bool connection_told_ = false;  // guarded by connection_mutex_
};

// How the engine is asked whether it answers: its model list (Ollama's /api/tags, the
// OpenAI-compatible service's /v1/models with the key the tasks use), and nothing else.
struct EngineCheck {
  std::string url;
  std::vector<HttpHeader> headers;
};
EngineCheck engine_check_for(const AiEngineConfig& config);

// One check: true when the engine answers with a 2xx status within the client's time limit.
Awaitable<bool> engine_answers(HttpClient& http, const EngineCheck& check);

// Checks the engine at once and then every `period`, each time within `limit`, and sets the
// feed's figure. Runs until stopped; `feed` must outlive it.
Awaitable<void> watch_engine(MetricsFeed* feed, EngineCheck check,
                             Clock::duration period = std::chrono::seconds(15),
                             Clock::duration limit = std::chrono::seconds(5));

}  // namespace zv::daemon
