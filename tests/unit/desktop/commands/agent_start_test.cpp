#include <future>

#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

using AgentStartTest = DesktopFixture;

TEST_F(AgentStartTest, StartRegistersSavesAndTheStateFollowsTheLiveConnection) {
  make_app();
  json status = call("agent_get_status");
  EXPECT_EQ(status["wsConnected"], false);
  EXPECT_EQ(status["nodeId"], nullptr);

  EXPECT_EQ(call("agent_get_runtime_config")["agentRunning"], false);
  EXPECT_EQ(call("agent_start"), (json{{"success", true}}));
  EXPECT_EQ(count_events("agent:started"), 1u);
  EXPECT_EQ(call("agent_get_runtime_config")["agentRunning"], true);
  status = call("agent_get_status");
  ASSERT_TRUE(status["nodeId"].is_string());
  EXPECT_EQ(status["apiKey"], true);
  EXPECT_EQ(file_json()["nodeId"], status["nodeId"]);
  // The first connection is confirmed inside the start, so the page never sees it.
  EXPECT_EQ(count_events("ws:connected"), 0u);

  EXPECT_EQ(call("agent_get_current_state")["wsConnected"], true);
  backend.reset();
  // The status tells that an agent is held; the state a reloading page restores tells the
  // live connection, which is gone (the agent goes on reconnecting).
  ASSERT_TRUE(wait_event("ws:disconnected"));
  EXPECT_EQ(call("agent_get_status")["wsConnected"], true);
  EXPECT_EQ(call("agent_get_current_state")["wsConnected"], false);
  // A start that finds the agent changes nothing and announces nothing.
  EXPECT_EQ(call("agent_start"), (json{{"success", true}}));
  EXPECT_EQ(count_events("agent:started"), 1u);
}

TEST_F(AgentStartTest, TwoConcurrentStartsStartOnce) {
  make_app();
  auto first = std::async(std::launch::async, [&] { return run("agent_start"); });
  auto second = std::async(std::launch::async, [&] { return run("agent_start"); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, (json{{"success", true}}));
  EXPECT_EQ(*b, (json{{"success", true}}));
  EXPECT_EQ(backend->registrations().size(), 1u);
  EXPECT_EQ(count_events("agent:started"), 1u);
}

TEST_F(AgentStartTest, AStatusAskedDuringAStartAnswersOnceTheStartHasFinished) {
  make_app();
  const std::string key = backend->issue_key("node-slow");
  devnet::Reply slow = devnet::Reply::json(
      201, json{{"success", true}, {"data", {{"nodeId", "node-slow"}, {"apiKey", key}}}}.dump());
  slow.delay = 300ms;
  backend->script_http("/api/v1/nodes/register", slow);
  auto start = std::async(std::launch::async, [&] { return run("agent_start"); });
  ASSERT_TRUE(wait_for_request("/api/v1/nodes/register"));
  // The status waits for the slot (wsConnected true) without holding up the start.
  EXPECT_EQ(call("agent_get_status")["wsConnected"], true);
  auto started = start.get();
  ASSERT_TRUE(started.ok()) << started.error().top();
  EXPECT_EQ(count_events("agent:started"), 1u);
}

TEST_F(AgentStartTest, AFailedStartRejectsWithItsTextAndLeavesTheSlotEmpty) {
  make_app(json::object(), /*reachable=*/false);
  auto r = run("agent_start");
  ASSERT_FALSE(r.ok());
  // The page sees why, not only which request failed.
  EXPECT_NE(r.error().top().find("connection refused"), std::string::npos) << r.error().top();
  EXPECT_TRUE(sink->agent_events().empty());
  EXPECT_EQ(call("agent_get_status")["wsConnected"], false);
}

TEST_F(AgentStartTest, AStartThatFailsAfterConnectingLeavesNoConnectionBehind) {
  make_app(json{{"reconnect", {{"baseDelay", 10}}}});
  // Every key is refused until the start has failed: between the two connections of the
  // handshake the session may also reconnect with the refused key, and that attempt must not
  // use up a refusal meant for the re-registered key.
  backend->refuse_keys(devnet::FakeBackend::kForever);
  auto failed = run("agent_start");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().top(), "Auth rejected again (code 4002) after re-registration");
  backend->clear_connection_script();
  // Started again, the node holds one connection: the discarded agent does not reconnect.
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  const std::size_t opened = backend->connections().size();
  EXPECT_FALSE(backend->wait_until([&] { return backend->connections().size() > opened; }, 500ms));
  EXPECT_EQ(backend->open_connection_count(), 1u);
}

TEST_F(AgentStartTest, LaunchStartsTheAgentAfterMetaOnlyWhenOnboardingWasCompleted) {
  struct Case {
    bool completed;
    bool reachable;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, true, {"agent:meta", "agent:started"}},
      {true, false, {"agent:meta", "agent:error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reachable);
    sink = std::make_shared<RecordingSink>();
    make_app(json{{"onboardingCompleted", c.completed}}, c.reachable);
    app->setup();
    ASSERT_TRUE(sink->wait_for(
        [&](const auto& events) {
          std::size_t inner = 0;
          for (const auto& e : events) inner += e.name == "agent:event" ? 1 : 0;
          return inner >= c.expected.size();
        },
        20s));
    EXPECT_EQ(sink->agent_events(), c.expected);
    if (!c.reachable) {
      // The banner's text names the request and why it failed, not the request alone.
      const auto events = sink->events();
      const std::string text = events.back().payload["payload"]["error"].get<std::string>();
      EXPECT_NE(text.find("http://127.0.0.1:1/api/v1/nodes/register"), std::string::npos) << text;
      EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
    }
    TearDown();
    app.reset();
    SetUp();
  }
}

// The window closes while the start waits for a backend that never answers the registration:
// the start, whose frames hold the app's locks, ends before the app's state goes. Run in the
// asan build, this is the case of a use after free that the order of the shutdown prevents.
TEST_F(AgentStartTest, ClosingTheWindowDuringAStartEndsTheStartFirst) {
  devnet::Reply silent;
  silent.never_answer = true;
  backend->script_http("/api/v1/nodes/register", silent);
  make_app(json{{"onboardingCompleted", true}});
  app->setup();
  ASSERT_TRUE(wait_for_request("/api/v1/nodes/register"));
  auto closing = std::async(std::launch::async, [&] { app->shutdown(2s); });
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready) << "the shutdown hung";
  closing.get();
  app.reset();
  EXPECT_EQ(count_events("agent:started"), 0u);
}

TEST_F(AgentStartTest, BackendMessagesReachThePageByTheMapping) {
  make_app();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  struct Case {
    std::string type;
    json data;
    std::string event;
    json payload;
  };
  const std::vector<Case> cases = {
      {"heartbeat:ack", json::object(), "heartbeat:ack", json::object()},
      {"node:heartbeat:ack", json::object(), "heartbeat:ack", json::object()},
      {"error", json::object(), "ws:error", json{{"message", "unknown"}}},
      {"error", json{{"message", "slow down"}}, "ws:error", json{{"message", "slow down"}}},
      {"node:claimed", json{{"by", "u-1"}}, "node:claimed", json{{"data", {{"by", "u-1"}}}}},
      {"agent:status", json{{"nodeId", "n-7"}}, "agent:status", json{{"nodeId", "n-7"}}},
  };
  std::size_t seen = sink->events().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_GT(backend->send_message(c.type, c.data), 0u);
    ASSERT_TRUE(sink->wait_for([&](const auto& events) { return events.size() > seen; }));
    const auto events = sink->events();
    seen = events.size();
    EXPECT_EQ(events.back().payload, (json{{"event", c.event}, {"payload", c.payload}}));
  }

  backend->drop_connections();
  ASSERT_TRUE(wait_event("ws:disconnected"));
  for (const auto& e : sink->events()) {
    if (e.payload["event"] == "ws:disconnected") {
      EXPECT_EQ(e.payload["payload"], (json{{"code", nullptr}, {"reason", nullptr}}));
    }
  }
}

// A start that fails (the network not up at login, a backend restarting) is tried again by
// itself; "Reconnect now" cuts the wait short, and the node comes online without a restart.
TEST_F(AgentStartTest, AFailedStartIsTriedAgainAndReconnectNowStartsAtOnce) {
  make_app(json{{"onboardingCompleted", true}}, /*reachable=*/false);
  app->setup();
  ASSERT_TRUE(wait_event("agent:error"));
  EXPECT_EQ(count_events("agent:started"), 0u);
  // The backend becomes reachable; without waiting for the next try, the operator asks.
  {
    auto guard = rt.block_on(app->state().config_lock.lock());
    app->state().config.backend_url = backend->base_url();
    app->state().config.ws_url = backend->ws_base_url();
  }
  EXPECT_EQ(call("agent_reconnect"), (json{{"ok", true}}));
  ASSERT_TRUE(wait_event("agent:started"));
  EXPECT_EQ(call("agent_get_current_state")["wsConnected"], true);
  // With an agent, a reconnect opens a new connection at once.
  const auto before = backend->connections().size();
  EXPECT_EQ(call("agent_reconnect"), (json{{"ok", true}}));
  EXPECT_TRUE(backend->wait_until([&] { return backend->connections().size() == before + 1; }));
  EXPECT_EQ(count_events("agent:started"), 1u);
}

}  // namespace
}  // namespace zv::desktop
