#pragma once

// Agent: turns a configuration into a working node. Creating it does no I/O; start() fills in
// what the machine tells, builds the layers of the node and connects it (see start()). There
// is no stop: the agent runs until the process ends or shutdown() discards it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/heartbeat.h"
#include "agent/work_gate.h"
#include "ai_engine/engine.h"
#include "core/config.h"
#include "node/backend_client.h"
#include "node/events.h"
#include "node/handshake.h"
#include "node/node_session.h"
#include "platform/async_mutex.h"
#include "platform/runtime.h"
#include "platform/sysprobe.h"
#include "platform/task.h"
#include "tasks/task_queue.h"
#include "tasks/task_runner.h"

namespace zv {

// The engine the configuration asks for: the provider ("openai" in any letter case selects the
// OpenAI-compatible one), its address and key; the other settings keep their defaults.
AiEngineSettings engine_settings_for(const AiEngineConfig& config);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  struct Options {
    Options() {}                         // NOLINT: see Note [g++ 12 aggregates]
    std::filesystem::path config_path;   // empty: the per-user default
    ConfigEnv env;                       // used for saving (credential store)
    std::shared_ptr<SystemProbe> probe;  // null: this machine's
    // Hardware summary for `specs`; null leaves `specs` as it is.
    std::function<std::optional<HardwareSummary>()> detect_hardware;
    // The engine's installed model names (full, with tags) from the base address, within 10 s.
    std::function<Awaitable<Result<std::vector<std::string>>>(std::string ollama_url)> list_models;
    MachineSampler sample_machine;
    // Sees every task message the node sends (for logs); called on the runtime.
    std::function<void(const TaskMessage&)> task_message_observer;
    // Told of every heartbeat queued on the connection (for metrics); called on the runtime.
    std::function<void()> heartbeat_observer;
    // While it is paused, new assignments are refused as at capacity; null: never paused.
    std::shared_ptr<const WorkGate> work_gate;
    Clock::duration handshake_wait = std::chrono::seconds(15);
    // An Ollama engine is asked to load the default model in the background as soon as the
    // engine is set up, and again when the default changes, so that the first task for it does
    // not wait for the load (nothing is asked of an OpenAI-compatible service).
    bool warm_up = true;
    NodeSession::Options session;
    HttpClient::Options backend_http = BackendClient::default_options();
  };

  static std::shared_ptr<Agent> create(Runtime& runtime, AgentConfig config,
                                       Options options = Options());

  // Runs the start sequence; an error is the failing step's, with every cause below it. Call
  // once. `events` receives a copy of every event of the connection once the agent runs.
  // The steps, in order (numbered the same in the code):
  //    1. the hardware summary;            7. the engine;
  //    2. the node identifier;             8. the queue and the runner;
  //    3. the local model list;            9. the handshake;
  //    4. saving the configuration;       10. the heartbeat;
  //    5. a probe of the backend;         11. the outbound pump;
  //    6. the connection (not opened);    12. the inbound loop.
  Awaitable<Result<void>> start(EventSender events);

  // The agent's own configuration (identity, keys, specs, models) after start.
  [[nodiscard]] AgentConfig config() const;

  // Serves `models` from now on: they become the agent's `supportedModels` and the node is
  // registered again so that the network routes by the new list. The identity the backend
  // answers with goes into the agent's configuration and its key into the connection for the
  // next reconnect; the open connection stays. Saving is the caller's (the desktop keeps the
  // file). Fails with "agent not started" before a successful start, else with the
  // registration's error ("agent stopped" after shutdown); updates run one at a time, and the
  // agent's list changes only when the backend took it.
  Awaitable<Result<RegisterResponse>> register_models(std::vector<std::string> models);

  // Ends the heartbeat, the outbound pump, the inbound loop and the connection, for an agent
  // that is being discarded. Tasks already running finish; nothing they send leaves the node.
  Awaitable<void> shutdown();

  // Stops the node the way an operator stops a service: new assignments are refused ("node at
  // capacity"), the tasks accepted so far finish within `limit` and their results are sent,
  // then the connection closes and the agent is shut down. Tasks still running at the limit
  // are cut off.
  Awaitable<void> drain(Clock::duration limit);

  [[nodiscard]] std::shared_ptr<NodeSession> session() const { return session_; }
  [[nodiscard]] std::shared_ptr<TaskQueue> queue() const { return queue_; }

  // The identifier derived from the machine: FNV-1a 64 of "host-macos-brand" as 16 hex digits.
  static std::string derive_node_id(const std::optional<std::string>& host_name,
                                    const std::string& cpu_brand);
  // A model name cut at its first ":" (qwen2.5:7b is qwen2.5), the name the node advertises.
  static std::string base_model_name(std::string_view name);
  static std::vector<std::string> base_model_names(const std::vector<std::string>& names);
  // The names to advertise for an operator's choice: base names in order, without repeats.
  static std::vector<std::string> advertised_names(const std::vector<std::string>& chosen);

 private:
  Agent(Runtime& runtime, AgentConfig config, Options options);
  Awaitable<Result<void>> save();

  Runtime& runtime_;
  Options options_;
  AsyncMutex update_lock_;
  bool stopped_ = false;  // guarded by update_lock_
  mutable std::mutex config_mutex_;
  AgentConfig config_;
  std::filesystem::path path_;
  std::unique_ptr<BackendClient> backend_;

  std::shared_ptr<NodeSession> session_;
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<const TaskRunner> runner_;
  std::unique_ptr<HeartbeatManager> heartbeat_;
  TaskHandle pump_;
  TaskHandle inbound_;
  std::shared_ptr<AiEngine> engine_;  // set by the start's engine step
  std::mutex warm_up_mutex_;
  TaskHandle warm_up_;  // guarded by warm_up_mutex_

  // Has the engine load `model` in the background, replacing a load still under way.
  void warm_up(std::string model);
};

}  // namespace zv
