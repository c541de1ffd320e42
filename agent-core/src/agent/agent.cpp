#include "agent/agent.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "node/handshake.h"
#include "platform/channel.h"
#include "platform/task.h"
#include "platform/text.h"
#include "platform/timeout.h"
#include "tasks/outbound_pump.h"
#include "tasks/task_worker.h"

namespace zv {

AiEngineSettings engine_settings_for(const AiEngineConfig& config) {
  AiEngineSettings settings;
  settings.provider = config.uses_openai() ? AiProviderKind::kOpenAi : AiProviderKind::kOllama;
  settings.ollama_url = config.ollama_url;
  settings.openai_api_key = config.openai_api_key;
  settings.openai_base_url = config.openai_base_url;
  return settings;
}

std::string Agent::derive_node_id(const std::optional<std::string>& host_name,
                                  const std::string& cpu_brand) {
  // The OS name stays "macos" on every system so that identifiers remain comparable.
  const std::string text = host_name.value_or("unknown-host") + "-macos-" + cpu_brand;
  return fnv1a64_hex(text);
}

std::string Agent::base_model_name(std::string_view name) {
  return std::string(name.substr(0, name.find(':')));
}

std::vector<std::string> Agent::base_model_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(base_model_name(n));
  return out;
}

std::vector<std::string> Agent::advertised_names(const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  for (const auto& n : chosen) {
    std::string base = base_model_name(n);
    if (std::find(out.begin(), out.end(), base) == out.end()) out.push_back(std::move(base));
  }
  return out;
}

namespace {

// The agent's one reader of its connection's events once the node is accepted: every event
// goes on to `forward` (the daemon's log, the window), waiting while that is full, so that a
// slow consumer holds the connection's reader back too (a missing or closed forwarder drops the
// copy); and each task assignment goes to the task layer.
Awaitable<void> route_events(EventReceiver events, EventSender forward, TaskExecution exec) {
  while (auto event = co_await events.recv()) {
    (void)co_await forward.send(*event);
    if (event->kind == AgentEvent::Kind::kTaskAssigned) {
      take_assignment(event->message, exec);
      // The next assignment waits until its answer could be queued: a flood of them is held
      // back here, and so in the backend's socket, instead of in a queue of answers.
      (void)co_await exec.outbound.room().wait();
    }
  }
}

// The model the node offers first: the operator's default, else the first one offered.
std::string default_model(const AgentConfig& config) {
  if (config.chosen_models && !config.chosen_models->empty()) return config.chosen_models->front();
  return config.supported_models.empty() ? std::string() : config.supported_models.front();
}

// A load that fails costs only the time a first task would have paid anyway: nothing is told.
Awaitable<void> load_model(std::shared_ptr<AiEngine> engine, std::string model) {
  auto loading = engine->ollama()->load(std::move(model));
  (void)co_await std::move(loading);
}

}  // namespace

void Agent::warm_up(std::string model) {
  if (!options_.warm_up || !engine_ || engine_->ollama() == nullptr || model.empty()) return;
  std::lock_guard lock(warm_up_mutex_);
  warm_up_.stop();
  warm_up_ = spawn(runtime_.executor(), load_model(engine_, std::move(model)), "warm-up");
}

std::shared_ptr<Agent> Agent::create(Runtime& runtime, AgentConfig config, Options options) {
  return std::shared_ptr<Agent>(new Agent(runtime, std::move(config), std::move(options)));
}

Agent::Agent(Runtime& runtime, AgentConfig config, Options options)
    : runtime_(runtime),
      options_(std::move(options)),
      update_lock_(runtime.executor()),
      config_(std::move(config)),
      path_(options_.config_path.empty() ? config_path() : options_.config_path),
      backend_(std::make_unique<BackendClient>(runtime.executor(), config_.backend_url,
                                               options_.backend_http)) {
  if (!options_.probe) options_.probe = make_system_probe();
}

AgentConfig Agent::config() const {
  std::lock_guard lock(config_mutex_);
  AgentConfig out = config_;
  // The gate holds the conditions the operator saved last, also those saved while this agent
  // started: every save of the agent's keeps them.
  if (options_.work_gate) out.work_conditions = options_.work_gate->conditions();
  return out;
}

Awaitable<Result<void>> Agent::save() {
  AgentConfig snapshot = config();
  const auto* path = &path_;
  const ConfigEnv* env = &options_.env;
  auto job = [snapshot = std::move(snapshot), path, env] { return snapshot.save(*path, *env); };
  auto saving = run_blocking(runtime_.blocking_pool(), std::move(job));
  co_return co_await std::move(saving);
}

Awaitable<Result<void>> Agent::start(EventSender events) {
  auto self = shared_from_this();
  // 1. Hardware summary.
  if (options_.detect_hardware) {
    auto detect = options_.detect_hardware;
    auto detecting = run_blocking(runtime_.blocking_pool(), std::move(detect));
    auto specs = co_await std::move(detecting);
    if (specs) {
      std::lock_guard lock(config_mutex_);
      config_.specs = std::move(*specs);
    }
  }
  // 2. Node identifier, the same on every start of this machine.
  {
    std::lock_guard lock(config_mutex_);
    if (!config_.node_id) {
      config_.node_id = derive_node_id(options_.probe->host_name(), options_.probe->cpu_brand());
    }
  }
  // 3. Local models; any failure leaves the configured list. An operator's own choice stands
  // instead of what is installed.
  if (const auto chosen = config().chosen_models) {
    std::lock_guard lock(config_mutex_);
    config_.supported_models = advertised_names(*chosen);
  } else if (options_.list_models) {
    auto listing = options_.list_models(trim_trailing_slashes(config().ai_engine.ollama_url));
    auto models = co_await std::move(listing);
    if (models && !models->empty()) {
      std::lock_guard lock(config_mutex_);
      config_.supported_models = base_model_names(*models);
    }
  }
  // 4. Save.
  auto saved = co_await save();
  if (!saved) co_return std::move(saved).error();
  // 5. Backend probe; the outcome does not matter.
  {
    auto probe = backend_->health();
    auto ignored = co_await std::move(probe);
    (void)ignored;
  }
  const AgentConfig cfg = config();
  const RunningLimits limits = running_limits(cfg);
  // 6. The connection, not yet connected.
  auto [event_tx, event_rx] =
      Channel<AgentEvent>::create(runtime_.executor(), kEventChannelCapacity);
  session_ = NodeSession::create(runtime_.executor(), cfg.ws_url, limits.reconnect,
                                 std::move(event_tx), options_.session);
  // 7. Engine. As many engine requests run at once as tasks may run; the clients keep that
  // many idle connections, so that a busy node finishing and starting tasks reuses them instead
  // of closing and reopening the surplus every time.
  auto queue = std::make_shared<TaskQueue>(limits.max_concurrent_tasks);
  AiEngineSettings engine_settings = engine_settings_for(cfg.ai_engine);
  for (HttpClient::Options* http : {&engine_settings.ollama_http, &engine_settings.openai_http}) {
    http->max_idle_per_host =
        static_cast<std::size_t>(std::max<std::uint64_t>(http->max_idle_per_host, queue->limit()));
  }
  auto engine = AiEngine::create(runtime_.executor(), engine_settings);
  if (!engine) co_return std::move(engine).error();
  // Loaded while the node registers and connects, without holding either up.
  engine_ = *engine;
  warm_up(default_model(cfg));
  // 8. Queue and runner.
  queue_ = std::move(queue);
  runner_ = std::make_shared<const TaskRunner>(std::move(*engine));
  // 9. Handshake, on a working copy that is saved after every change.
  AgentConfig working = cfg;
  HandshakeContext ctx;
  ctx.config = &working;
  ctx.backend = backend_.get();
  ctx.session = session_.get();
  ctx.events = &event_rx;
  ctx.wait_limit = options_.handshake_wait;
  ctx.save = [this](const AgentConfig& changed) -> Awaitable<Result<void>> {
    {
      std::lock_guard lock(config_mutex_);
      config_ = changed;
    }
    return save();
  };
  auto shaken = co_await perform_handshake(std::move(ctx));
  {
    std::lock_guard lock(config_mutex_);
    config_ = working;
  }
  if (!shaken) co_return std::move(shaken).error();
  // 10. Heartbeat.
  heartbeat_ =
      std::make_unique<HeartbeatManager>(runtime_, session_, queue_, limits.heartbeat_interval,
                                         options_.sample_machine, options_.heartbeat_observer);
  co_await heartbeat_->start();
  // 11. Outbound pump.
  auto [out_tx, out_rx] = Channel<TaskMessage>::create(runtime_.executor(), kTaskMessageCapacity);
  pump_ = spawn(runtime_.executor(),
                outbound_pump(std::move(out_rx), session_, options_.task_message_observer),
                "outbound-pump");
  // 12. Event routing: from here on the only reader of the event channel.
  TaskExecution exec;
  exec.executor = runtime_.executor();
  exec.queue = queue_;
  exec.runner = runner_;
  exec.outbound = std::move(out_tx);
  exec.timeout = limits.task_timeout;
  if (auto gate = options_.work_gate) exec.accepting = [gate] { return !gate->paused(); };
  inbound_ =
      spawn(runtime_.executor(),
            route_events(std::move(event_rx), std::move(events), std::move(exec)), "inbound-loop");
  co_return Result<void>();
}

Awaitable<Result<RegisterResponse>> Agent::register_models(std::vector<std::string> models) {
  auto self = shared_from_this();
  auto guard = co_await update_lock_.lock();
  if (stopped_) co_return Error("agent stopped");
  if (!session_ || !inbound_.valid()) co_return Error("agent not started");
  AgentConfig request = config();
  request.supported_models = models;
  auto reply = co_await backend_->register_node(request);
  if (!reply) co_return std::move(reply).error();
  // The list's first model is the default from now on.
  std::string now = models.empty() ? std::string() : models.front();
  bool changed = false;
  {
    std::lock_guard lock(config_mutex_);
    changed = config_.supported_models.empty() || config_.supported_models.front() != now;
    config_.supported_models = std::move(models);
    apply_registration(config_, *reply);
  }
  session_->set_api_key(reply->api_key);
  if (changed) warm_up(std::move(now));
  co_return std::move(*reply);
}

Awaitable<void> Agent::drain(Clock::duration limit) {
  auto self = shared_from_this();
  const auto deadline = Clock::now() + limit;
  if (queue_) {
    queue_->stop_taking();
    auto queue = queue_;
    co_await queue->wait_idle(deadline);
    // With the inbound loop gone and the workers done, the pump has the last senders' messages
    // and ends once it has queued them all on the connection.
    inbound_.stop();
    co_await pump_.ended(deadline);
  }
  if (session_) {
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::seconds(1));
    co_await session_->close_gracefully(std::min<Clock::duration>(left, std::chrono::seconds(5)));
  }
  co_await shutdown();
}

Awaitable<void> Agent::shutdown() {
  auto self = shared_from_this();
  {
    auto guard = co_await update_lock_.lock();
    stopped_ = true;
  }
  if (heartbeat_) co_await heartbeat_->stop();
  inbound_.stop();
  pump_.stop();
  {
    std::lock_guard lock(warm_up_mutex_);
    warm_up_.stop();
  }
  if (session_) co_await session_->close();
}

}  // namespace zv
