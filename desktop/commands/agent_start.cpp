#include "desktop/commands/agent_start.h"

#include <iostream>
#include <mutex>

#include "agent/agent.h"
#include "agent/machine_options.h"
#include "node/events.h"
#include "node/reconnect.h"
#include "platform/channel.h"
#include "platform/task.h"
#include "platform/text.h"

namespace zv::desktop {

std::pair<std::string, json> map_event(const AgentEvent& event) {
  using Kind = AgentEvent::Kind;
  switch (event.kind) {
    case Kind::kConnected:
      return {"ws:connected", json::object()};
    case Kind::kTaskAssigned:
      return {"task:assigned", json{{"task", event.message ? event.message->body : event.body}}};
    case Kind::kHeartbeatAck:
      return {"heartbeat:ack", json::object()};
    case Kind::kNodeClaimed:
      return {"node:claimed", json{{"data", event.body}}};
    case Kind::kError:
      return {"ws:error", json{{"message", event.text}}};
    case Kind::kDisconnected:
      return {"ws:disconnected",
              json{{"code", event.code ? json(*event.code) : json(nullptr)},
                   {"reason", event.reason ? json(*event.reason) : json(nullptr)}}};
    case Kind::kCustom:
      return {event.text, event.body};
  }
  return {event.text, event.body};
}

namespace {

// Where one agent's connection stands, as its start and the forwarding of its events tell it.
// The start's own "connected" (seen by the handshake, before the forwarding began) is applied
// only when no newer event has been forwarded: the connection may drop while the start still
// saves the configuration.
struct ConnectionReport {
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<OfflineWatcher> offline;
  std::mutex mutex;
  bool forwarded = false;  // guarded by mutex

  void forwarded_event(bool up) {
    std::lock_guard lock(mutex);
    forwarded = true;
    *connected = up;
    if (up) {
      offline->connected();
    } else {
      offline->disconnected();
    }
  }
  void start_succeeded() {
    std::lock_guard lock(mutex);
    if (forwarded) return;
    *connected = true;
    offline->connected();
  }
};

// Ends when the agent (and with it every sender) is gone.
Awaitable<void> forward_events(EventReceiver receiver, std::shared_ptr<EventSink> events,
                               std::shared_ptr<ConnectionReport> report) {
  while (auto event = co_await receiver.recv()) {
    if (event->kind == AgentEvent::Kind::kConnected) report->forwarded_event(true);
    if (event->kind == AgentEvent::Kind::kDisconnected) report->forwarded_event(false);
    auto [name, payload] = map_event(*event);
    emit_agent_event(*events, name, std::move(payload));
  }
}

constexpr std::chrono::seconds kFirstRetry{5};
constexpr std::chrono::minutes kLongestRetry{5};

// The wait before start attempt `attempt` + 1: 5 s doubling to 5 min, jittered like the
// connection's own reconnects.
Clock::duration retry_wait(std::uint32_t attempt) {
  ReconnectConfig rc;
  rc.max_retries = UINT32_MAX;
  rc.base_delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry).count();
  rc.max_delay = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry).count();
  return jittered(reconnect_delay_ms(rc, attempt));
}

}  // namespace

Awaitable<Result<void>> start_agent(AppContext& app) {
  AppState& state = app.state;
  auto slot = co_await state.agent_lock.lock();
  if (state.agent) co_return Result<void>();
  // The node is meant to be online from now on, whether this attempt succeeds or a later one.
  app.offline->started();
  AgentConfig copy;
  {
    auto guard = co_await state.config_lock.lock();
    copy = state.config;
  }
  Agent::Options options = machine_agent_options(app.runtime, app.machine_hardware);
  // The agent saves what its start fills in to the file this app reads, not the default one.
  options.config_path = state.config_path;
  options.env = state.env;
  options.work_gate = app.work;
  auto agent = Agent::create(app.runtime, std::move(copy), std::move(options));
  auto [sender, receiver] =
      Channel<AgentEvent>::create(app.runtime.executor(), kEventChannelCapacity);
  auto report = std::make_shared<ConnectionReport>();
  report->connected = state.connected;
  report->offline = app.offline;
  spawn(app.runtime.executor(), forward_events(std::move(receiver), app.events, report),
        "agent-events");
  auto started = co_await agent->start(std::move(sender));
  if (!started) {
    // A start can fail after its connection opened (a handshake that timed out, a key refused
    // twice); the discarded agent must not keep it, or reconnect behind the empty slot.
    co_await agent->shutdown();
    co_return std::move(started).error();
  }
  // Carries the gate's conditions: those saved while this start ran stay.
  AgentConfig updated = agent->config();
  {
    auto guard = co_await state.config_lock.lock();
    state.config = updated;
  }
  auto saved = co_await app.saves.save(updated);
  if (!saved) {
    co_await agent->shutdown();
    co_return std::move(saved).error();
  }
  state.agent = std::move(agent);
  report->start_succeeded();
  emit_agent_event(*app.events, "agent:started", json::object());
  co_return Result<void>();
}

Awaitable<void> start_agent_in_background(AppContext& app, std::string label) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto started = co_await start_agent(app);
    if (started) co_return;
    // The log line and the window's banner show every cause, not only the failed request.
    const std::string text = started.error().chain();
    std::cerr << "[agent] " << label << " failed: " << printable(text) << "\n";
    emit_agent_event(*app.events, "agent:error", json{{"error", text}});
    co_await app.retry.wait(retry_wait(attempt));
  }
}

}  // namespace zv::desktop
