#include "desktop/commands/agent_start.h"

#include <iostream>

#include "agent/agent.h"
#include "agent/machine_options.h"
#include "desktop/commands/status_commands.h"
#include "node/events.h"
#include "platform/channel.h"
#include "platform/task.h"

namespace zv::desktop {

namespace {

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

// Ends when the agent (and with it every sender) is gone.
Awaitable<void> forward_events(EventReceiver receiver, std::shared_ptr<EventSink> events) {
  while (auto event = co_await receiver.recv()) {
    auto [name, payload] = map_event(*event);
    emit_agent_event(*events, name, std::move(payload));
  }
}

}  // namespace

Awaitable<Result<void>> start_agent(AppContext& app) {
  AppState& state = app.state;
  auto slot = co_await state.agent_lock.lock();
  if (state.agent) co_return Result<void>();
  AgentConfig copy;
  {
    auto guard = co_await state.config_lock.lock();
    copy = state.config;
  }
  Agent::Options options = machine_agent_options(app.runtime);
  // The agent saves what its start fills in to the file this app reads, not the default one.
  options.config_path = state.config_path;
  options.env = state.env;
  auto agent = Agent::create(app.runtime, std::move(copy), std::move(options));
  auto [sender, receiver] = Channel<AgentEvent>::create(app.runtime.executor());
  spawn(app.runtime.executor(), forward_events(std::move(receiver), app.events), "agent-events");
  auto started = co_await agent->start(std::move(sender));
  if (!started) {
    // A start can fail after its connection opened (a handshake that timed out, a key refused
    // twice); the discarded agent must not keep it, or reconnect behind the empty slot.
    co_await agent->shutdown();
    co_return Error(started.error().top());
  }
  AgentConfig updated = agent->config();
  {
    auto guard = co_await state.config_lock.lock();
    state.config = updated;
  }
  auto saved = updated.save(state.config_path, state.env);
  if (!saved) {
    co_await agent->shutdown();
    co_return Error(saved.error().top());
  }
  state.agent = std::move(agent);
  emit_agent_event(*app.events, "agent:started", json::object());
  co_return Result<void>();
}

Awaitable<void> start_agent_in_background(AppContext& app, std::string label) {
  auto started = co_await start_agent(app);
  if (started) co_return;
  const std::string text = started.error().top();
  std::cerr << "[agent] " << label << " failed: " << text << "\n";
  emit_agent_event(*app.events, "agent:error", json{{"error", text}});
}

Awaitable<Result<json>> agent_start(AppContext& app, json) {
  auto started = co_await start_agent(app);
  if (!started) co_return Error(started.error().top());
  co_return json{{"success", true}};
}

}  // namespace zv::desktop
