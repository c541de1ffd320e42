// One node's whole life against the development network: first start with registration and
// model discovery, tasks and the heartbeats that count them, a reconnect after the backend
// drops the connection, and a restart that reuses the saved identity; and a node that stays
// online through a run of dropped connections and backend restarts.

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/machine_options.h"
#include "devnet/src/chaos.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/channel.h"
#include "tests/support/devnet_node.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::FakeBackend;
using devnet::FakeEngine;
using devnet::TaskOrder;
using devnet::TaskStatus;

TEST(NodeLife, RegistersWorksReconnectsAndRestartsWithItsIdentity) {
  Runtime rt;
  FakeBackend backend(rt.executor());
  FakeEngine engine(rt.executor(), testing::instant_engine());
  const testing::TempDir dir("zv-life");
  const auto path = dir.path() / "zorventis-agent" / "config.json";

  AgentConfig config = testing::devnet_config(backend, engine, "Node-life");
  config.backend_url += "/";
  config.heartbeat_interval = 1;
  config.reconnect.base_delay = 50;
  ConfigEnv env;
  env.credentials = nullptr;
  ASSERT_TRUE(config.save(path, env).ok());

  auto options = machine_agent_options(rt);
  options.config_path = path;
  options.env = env;

  // First start: registration, models from the engine (cut at ":"), saved identity.
  auto first = Agent::create(rt, *AgentConfig::load(path, env), options);
  auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
  auto started = rt.block_on(first->start(std::move(tx)));
  ASSERT_TRUE(started.ok()) << started.error().chain();
  ASSERT_EQ(backend.registrations().size(), 1u);
  const AgentConfig running = first->config();
  ASSERT_TRUE(running.node_id && running.api_key);
  EXPECT_EQ(running.supported_models, (std::vector<std::string>{"qwen2.5", "qwen2.5"}));
  ASSERT_TRUE(running.specs.has_value());
  auto saved = AgentConfig::load(path, env);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->api_key, running.api_key);
  EXPECT_EQ(saved->node_id, running.node_id);

  // Three tasks that complete and one that fails; the heartbeats count them.
  const std::string model = FakeEngine::default_models().front().name;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    TaskOrder order(i == 3 ? "translation" : "completion", model,
                    json{{"prompt", "task " + std::to_string(i)}});
    ids.push_back(backend.submit_task(order));
    ASSERT_TRUE(
        backend.wait_for_task(ids.back(), i == 3 ? TaskStatus::kFailed : TaskStatus::kCompleted));
  }
  EXPECT_TRUE(backend.wait_until(
      [&] {
        auto node = backend.node(*running.node_id);
        return node && node->last_heartbeat.is_object() &&
               node->last_heartbeat.value("tasksCompleted", 0) == 3 &&
               node->last_heartbeat.value("tasksFailed", 0) == 1;
      },
      10s));

  // The backend drops the connection: the node comes back by itself and keeps working.
  const auto connections_before = backend.connections().size();
  backend.drop_connections();
  ASSERT_TRUE(backend.wait_until(
      [&] {
        return backend.connections().size() > connections_before &&
               backend.open_connection_count() == 1;
      },
      10s));
  TaskOrder after("chat", model,
                  json{{"messages", json::array({{{"role", "user"}, {"content", "back?"}}})}});
  ASSERT_TRUE(backend.wait_for_task(backend.submit_task(after), TaskStatus::kCompleted, 10s));
  rt.block_on(first->session()->disconnect());

  // A restart from the saved file reuses the identity: no second registration.
  auto second = Agent::create(rt, *AgentConfig::load(path, env), options);
  auto [tx2, rx2] = Channel<AgentEvent>::create(rt.executor());
  auto restarted = rt.block_on(second->start(std::move(tx2)));
  ASSERT_TRUE(restarted.ok()) << restarted.error().chain();
  EXPECT_EQ(backend.registrations().size(), 1u);
  EXPECT_EQ(second->config().node_id, running.node_id);
  EXPECT_EQ(second->config().api_key, running.api_key);
  rt.block_on(second->session()->disconnect());
}

// The short form of the chaos run in bench/: tasks keep coming while the backend drops the
// connection or restarts every few hundred milliseconds. The node comes back after every fault
// by itself, and every task assigned over a connection that stayed open reaches its end.
TEST(NodeLife, StaysOnlineThroughDropsAndRestartsAndLosesNoTask) {
  Runtime rt;
  FakeBackend backend(rt.executor());
  FakeEngine engine(rt.executor(), testing::instant_engine());
  const testing::TempDir dir("zv-chaos");
  AgentConfig config = testing::devnet_config(backend, engine, "Node-chaos");
  config.reconnect.base_delay = 20;
  config.reconnect.max_delay = 200;
  config.reconnect.max_retries = 3;  // spent in every restart: trying goes on regardless
  config.max_concurrent_tasks = 16;  // room for the backlog that arrives after a fault
  auto options = machine_agent_options(rt);
  options.config_path = dir.path() / "config.json";
  options.env.credentials = nullptr;
  auto agent = Agent::create(rt, config, options);
  auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
  auto started = rt.block_on(agent->start(std::move(tx)));
  ASSERT_TRUE(started.ok()) << started.error().chain();

  devnet::ChaosOptions chaos;
  chaos.tasks = 200;
  chaos.task_every = 10ms;
  chaos.fault_every = 300ms;
  chaos.outage = 150ms;
  chaos.settle = 20s;
  chaos.order =
      TaskOrder("completion", FakeEngine::default_models().front().name, json{{"prompt", "chaos"}});
  const auto report = devnet::run_chaos(backend, *agent->config().node_id, chaos);
  SCOPED_TRACE(report.summary());
  EXPECT_GE(report.drops + report.restarts, 3u);
  EXPECT_GE(report.restarts, 1u);
  EXPECT_EQ(report.missed_reconnects, 0u);
  EXPECT_TRUE(report.connected_at_end);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.never_assigned, 0u);
  EXPECT_GT(report.completed, 0u);
  EXPECT_EQ(report.completed + report.failed + report.cut_by_fault + report.refused, chaos.tasks);

  rt.block_on(agent->shutdown());
}

}  // namespace
}  // namespace zv
