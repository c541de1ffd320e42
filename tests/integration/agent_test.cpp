// The whole node against the development backend and engine over real sockets: registration,
// connection, task assignment through the WebSocket, the queue and workers, the engine over
// HTTP, and every task message back to the backend.

#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "devnet/src/connect_proxy.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/channel.h"
#include "platform/timeout.h"
#include "tests/support/devnet_node.h"
#include "tests/support/proxy_env.h"
#include "tests/support/refused_address.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::FakeBackend;
using devnet::FakeEngine;
using devnet::TaskOrder;
using devnet::TaskStatus;

Awaitable<Result<std::vector<std::string>>> no_models(std::string) {
  co_return std::vector<std::string>();
}

class AgentTest : public ::testing::Test {
 protected:
  Runtime rt;
  FakeBackend backend{rt.executor()};
  FakeEngine engine{rt.executor(), testing::instant_engine()};
  testing::TempDir dir{"zv-agent"};
  AgentConfig config = testing::devnet_config(backend, engine, "Node-e2e");
  std::shared_ptr<Agent> agent;
  EventReceiver forwarded;

  void TearDown() override {
    if (agent) rt.block_on(agent->session()->disconnect());
  }

  Result<void> start(const std::function<void(Agent::Options&)>& adjust = nullptr) {
    Agent::Options o;
    o.config_path = dir.path() / "config.json";
    o.env.credentials = nullptr;
    o.list_models = no_models;
    // Its load request would count among the engine's requests; one test turns it on.
    o.warm_up = false;
    if (adjust) adjust(o);
    agent = Agent::create(rt, config, o);
    auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
    forwarded = std::move(rx);
    return rt.block_on(agent->start(std::move(tx)));
  }

  std::string model() const { return FakeEngine::default_models().front().name; }

  // The node's messages about one task, as "type" or "type:progress".
  std::vector<std::string> story(const std::string& task_id) const {
    std::vector<std::string> out;
    for (const auto& m : backend.messages()) {
      if (!m.data.is_object() || m.data.value("taskId", "") != task_id) continue;
      if (m.type == "task:progress") {
        out.push_back("progress " + std::to_string(m.data["progress"].get<int>()));
      } else {
        out.push_back(m.type);
      }
    }
    return out;
  }
};

// The default model is loaded while the node starts, without waiting for a task, and so is a
// new default when the offered models change.
TEST_F(AgentTest, TheDefaultModelIsLoadedAtTheStartAndWhenItChanges) {
  const auto models = FakeEngine::default_models();
  config.chosen_models = std::vector<std::string>{models[1].name, models[0].name};
  ASSERT_TRUE(start([](Agent::Options& o) { o.warm_up = true; }).ok());
  EXPECT_TRUE(engine.wait_until_loaded(models[1].name, 5s));
  EXPECT_FALSE(engine.wait_until_loaded(models[0].name, 0ms));
  std::vector<std::string> reordered{models[0].name, models[1].name};
  auto changed = rt.block_on(agent->register_models(std::move(reordered)));
  ASSERT_TRUE(changed.ok()) << changed.error().chain();
  EXPECT_TRUE(engine.wait_until_loaded(models[0].name, 5s));
}

TEST_F(AgentTest, TasksOfEveryKindTravelTheWholePath) {
  ASSERT_TRUE(start().ok());
  const struct {
    const char* type;
    json request;
  } kinds[] = {
      {"chat", json{{"messages", json::array({{{"role", "user"}, {"content", "Hello there"}}})}}},
      {"completion", json{{"prompt", "Once upon a time"}, {"max_tokens", 16}}},
      {"embedding", json{{"input", "vectors please"}}},
  };
  for (const auto& k : kinds) {
    TaskOrder order(k.type, model(), k.request);
    const std::string id = backend.submit_task(order);
    auto done = backend.wait_for_task(id, TaskStatus::kCompleted);
    ASSERT_TRUE(done.has_value()) << k.type;
    ASSERT_TRUE(backend.wait_until([&] { return story(id).size() == 4; })) << k.type;
    EXPECT_EQ(story(id), (std::vector<std::string>{"task:accept", "progress 10", "task:complete",
                                                   "progress 100"}))
        << k.type;
    auto complete = backend.wait_for_message("task:complete", id);
    ASSERT_TRUE(complete.has_value());
    const json& result = complete->data["result"];
    EXPECT_TRUE(result["response"].is_string());
    EXPECT_TRUE(result["tokens"]["input"].is_number_unsigned());
    EXPECT_FALSE(complete->data.contains("type"));
    EXPECT_TRUE(complete->data["processingTimeMs"].is_number_unsigned());
  }
  auto [completed, failed] = agent->queue()->counters();
  EXPECT_EQ(completed, 3u);
  EXPECT_EQ(failed, 0u);
}

TEST_F(AgentTest, FailuresAreReportedWithTheirChainAndProgressStillEnds) {
  ASSERT_TRUE(start().ok());
  const struct {
    const char* type;
    json request;
    std::string error_start;
  } cases[] = {
      {"Chat", json{{"messages", json::array()}}, "unsupported task type: Chat"},
      {"completion", nullptr, "invalid completion payload"},
      {"chat", json{{"messages", "not a list"}}, "invalid chat payload"},
  };
  for (const auto& c : cases) {
    TaskOrder order(c.type, model(), c.request);
    const std::string id = backend.submit_task(order);
    auto fail = backend.wait_for_message("task:fail", id);
    ASSERT_TRUE(fail.has_value()) << c.type;
    EXPECT_EQ(fail->data["error"].get<std::string>().rfind(c.error_start, 0), 0u)
        << fail->data["error"];
    ASSERT_TRUE(backend.wait_until([&] { return story(id).size() == 4; }));
    EXPECT_EQ(story(id), (std::vector<std::string>{"task:accept", "progress 10", "task:fail",
                                                   "progress 100"}));
  }
  // No request reached the engine for any of them.
  EXPECT_TRUE(engine.requests_to("/api/chat").empty());
  EXPECT_TRUE(engine.requests_to("/api/generate").empty());
}

// A limit of 0 counts as 1: one task runs, one waits, and a third finds the node at capacity.
TEST_F(AgentTest, CapacityIsTwiceTheLimitAndZeroMeansOne) {
  config.max_concurrent_tasks = 0;
  ASSERT_TRUE(start().ok());
  // The first request is never answered, so its task keeps running.
  engine.script("/api/generate", devnet::Scripted::failing(devnet::Scripted::Fault::kNeverAnswer),
                1);
  const std::string running =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "slow"}}));
  ASSERT_TRUE(engine.wait_until([&] { return engine.requests_to("/api/generate").size() == 1; }));
  const std::string waiting =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "waits"}}));
  ASSERT_TRUE(backend.wait_for_message("task:accept", waiting));
  const std::string third =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "one too many"}}));
  auto reject = backend.wait_for_message("task:reject", third);
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->data["reason"], "node at capacity");
  EXPECT_EQ(story(third), std::vector<std::string>{"task:reject"});
  // The waiting task has not started: only one task runs at a time.
  EXPECT_EQ(story(waiting), std::vector<std::string>{"task:accept"});
  EXPECT_EQ(engine.requests_to("/api/generate").size(), 1u);
}

// At most `maxConcurrentTasks` run; the others wait and start best first, each as a running one
// finishes, with its time limit counted from its own start.
TEST_F(AgentTest, WaitingTasksStartByPriorityAsRunningOnesFinish) {
  config.max_concurrent_tasks = 2;
  config.task_timeout = 2;
  ASSERT_TRUE(start().ok());
  // One task hangs until its limit; the other frees its place after 800 ms, then each waiting
  // task takes that place in turn.
  engine.script("/api/generate", devnet::Scripted::failing(devnet::Scripted::Fault::kNeverAnswer),
                1);
  const std::string hanging =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "hangs"}}));
  ASSERT_TRUE(engine.wait_until([&] { return engine.requests_to("/api/generate").size() == 1; }));
  engine.script("/api/generate", devnet::Scripted::delayed(800ms), 3);
  const std::string quick =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "quick"}}));
  ASSERT_TRUE(engine.wait_until([&] { return engine.requests_to("/api/generate").size() == 2; }));
  std::vector<std::string> waiting;
  for (std::uint8_t priority : {1, 5}) {
    TaskOrder order("completion", model(), json{{"prompt", "waiting"}});
    order.priority = priority;
    waiting.push_back(backend.submit_task(order));
    ASSERT_TRUE(backend.wait_for_message("task:accept", waiting.back()));
  }
  EXPECT_EQ(engine.requests_to("/api/generate").size(), 2u);
  // The last one waits about 1.6 s and runs 0.8 s, longer than its limit in all, and still
  // completes: the limit starts when a task starts.
  for (const auto& id : waiting) {
    ASSERT_TRUE(backend.wait_until([&] { return story(id).size() == 4; }, 10s));
    EXPECT_EQ(story(id), (std::vector<std::string>{"task:accept", "progress 10", "task:complete",
                                                   "progress 100"}));
  }
  std::vector<std::string> started;
  for (const auto& m : backend.messages_of("task:progress")) {
    if (m.data["progress"] == 10) started.push_back(m.data["taskId"].get<std::string>());
  }
  EXPECT_EQ(started, (std::vector<std::string>{hanging, quick, waiting[1], waiting[0]}));
  ASSERT_TRUE(backend.wait_for_message("task:fail", hanging, 10s).has_value());
}

TEST_F(AgentTest, AFullQueueDrainingAndRefillingReusesItsEngineConnections) {
  // 40 at once: more requests than an HTTP client keeps idle by default (32).
  config.max_concurrent_tasks = 40;
  ASSERT_TRUE(start().ok());
  constexpr int kAtOnce = 40;
  for (int wave = 0; wave < 2; ++wave) {
    // Every request is held long enough for the whole wave to be in flight together.
    engine.script("/api/generate", devnet::Scripted::delayed(300ms), kAtOnce);
    std::vector<std::string> ids;
    for (int i = 0; i < kAtOnce; ++i) {
      TaskOrder order("completion", model(), json{{"prompt", "wave " + std::to_string(i)}});
      ids.push_back(backend.submit_task(order));
    }
    for (const auto& id : ids) ASSERT_TRUE(backend.wait_for_task(id, TaskStatus::kCompleted, 10s));
  }
  // The second wave found all of the first wave's connections kept, none closed and reopened.
  EXPECT_EQ(engine.connections_accepted(), static_cast<std::size_t>(kAtOnce));
}

TEST_F(AgentTest, ATaskOverItsTimeLimitFailsAndItsRequestIsClosed) {
  config.task_timeout = 1;
  ASSERT_TRUE(start().ok());
  engine.script("/api/generate", devnet::Scripted::failing(devnet::Scripted::Fault::kNeverAnswer));
  TaskOrder order("completion", model(), json{{"prompt", "never answered"}});
  const std::string id = backend.submit_task(order);
  auto fail = backend.wait_for_message("task:fail", id, 10s);
  ASSERT_TRUE(fail.has_value());
  EXPECT_EQ(fail->data["error"], "task timed out after 1s");
  const auto ms = fail->data["processingTimeMs"].get<std::uint64_t>();
  EXPECT_GE(ms, 1000u);
  EXPECT_LT(ms, 3000u);
  EXPECT_TRUE(engine.wait_until([&] { return engine.connections_closed() >= 1; }));
  auto [completed, failed] = agent->queue()->counters();
  EXPECT_EQ(failed, 1u);
}

// A frame nested far deeper than any message (a few hundred KB, well under the frame limit)
// is dropped like any frame that cannot be read: the connection stays up and the next task runs.
TEST_F(AgentTest, AFrameNestedTooDeepIsDroppedAndTheNodeServesOn) {
  ASSERT_TRUE(start().ok());
  const auto connections = backend.connections().size();
  const std::string deep =
      R"({"type":"task:assign","data":{"taskId":"deep","taskType":"chat","modelName":"m",)"
      R"("requestData":)" +
      std::string(50'000, '[') + std::string(50'000, ']') + "}}";
  ASSERT_EQ(backend.send_raw(deep), 1u);
  const std::string id =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "after"}}));
  ASSERT_TRUE(backend.wait_for_task(id, TaskStatus::kCompleted, 10s));
  EXPECT_EQ(backend.connections().size(), connections);
  EXPECT_EQ(backend.open_connection_count(), 1u);
  EXPECT_TRUE(story("deep").empty());
}

// An answer the node cannot carry fails its task: one larger than a frame holds, and one
// larger than the node reads from an engine at all. Neither takes the node down.
TEST_F(AgentTest, AnAnswerTooLargeToCarryFailsItsTaskAndTheNodeServesOn) {
  ASSERT_TRUE(start().ok());
  const struct {
    std::size_t answer_bytes;
    std::string error;
  } cases[] = {
      {20'000'000, "response too large to send: 20000000 bytes (a message holds at most 16777216)"},
      {70'000'000, "ollama generate: request failed: response body larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // The answer's text is written out rather than dumped by the engine, so that the time goes
    // to what the node does with it (a sanitizer build dumps tens of MB slowly).
    const std::size_t size = c.answer_bytes;
    std::string answer = R"({"model":")" + model() + R"(","response":")";
    answer.append(size, 'a');
    answer += R"(","done":true,"done_reason":"stop","prompt_eval_count":1,"eval_count":1})";
    engine.script("/api/generate",
                  devnet::Scripted::replace(devnet::Reply::json(200, std::move(answer))));
    const std::string id =
        backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "big"}}));
    auto fail = backend.wait_for_message("task:fail", id, 30s);
    ASSERT_TRUE(fail.has_value()) << size;
    EXPECT_EQ(fail->data["error"], c.error);
    ASSERT_TRUE(backend.wait_until([&] { return story(id).size() == 4; }));
    EXPECT_EQ(story(id), (std::vector<std::string>{"task:accept", "progress 10", "task:fail",
                                                   "progress 100"}));
  }
  const std::string id =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "after"}}));
  ASSERT_TRUE(backend.wait_for_task(id, TaskStatus::kCompleted, 10s));
  auto [completed, failed] = agent->queue()->counters();
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(backend.open_connection_count(), 1u);
}

TEST_F(AgentTest, AnUndecodableAssignmentGetsNoAnswerButIsRelayed) {
  ASSERT_TRUE(start().ok());
  backend.send_raw(
      R"({"type":"task:assign","data":{"taskId":"dup","taskId":"dup2","taskType":"chat","modelName":"m","requestData":{}}})");
  backend.send_raw(
      R"({"type":"task:assign","data":{"taskId":"p","taskType":"chat","modelName":"m","requestData":{},"priority":256}})");
  // The relay shows both; the backend hears nothing about either.
  int relayed = 0;
  while (relayed < 2) {
    auto next = forwarded.recv();
    auto e = rt.block_on(with_timeout(std::move(next), 5s));
    ASSERT_TRUE(e.has_value() && e->has_value());
    if ((**e).kind == AgentEvent::Kind::kTaskAssigned) ++relayed;
  }
  EXPECT_TRUE(story("dup").empty());
  EXPECT_TRUE(story("dup2").empty());
  EXPECT_TRUE(story("p").empty());
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Two assignments with the same taskId while the first runs: both are accepted and run, the
// running table holds one entry for both (so a third task still starts), and together they add
// one to the counters.
TEST_F(AgentTest, TheSameTaskIdTwiceCountsOnce) {
  config.max_concurrent_tasks = 2;
  ASSERT_TRUE(start().ok());
  engine.script("/api/generate", devnet::Scripted::delayed(std::chrono::milliseconds(400)), 2);
  const std::string assign =
      R"({"type":"task:assign","data":{"taskId":"same","taskType":"completion","modelName":")" +
      model() + R"(","requestData":{"prompt":"twice"}}})";
  backend.send_raw(assign);
  backend.send_raw(assign);
  ASSERT_TRUE(backend.wait_until([&] {
    int accepts = 0;
    for (const auto& m : backend.messages_of("task:accept")) accepts += m.data["taskId"] == "same";
    return accepts == 2;
  }));
  const std::string other =
      R"({"type":"task:assign","data":{"taskId":"other","taskType":"completion","modelName":")" +
      model() + R"(","requestData":{"prompt":"third"}}})";
  backend.send_raw(other);
  ASSERT_TRUE(backend.wait_for_message("task:accept", std::string("other")).has_value());
  ASSERT_TRUE(backend.wait_until([&] { return backend.messages_of("task:complete").size() == 3; }));
  EXPECT_TRUE(backend.messages_of("task:reject").empty());
  auto [completed, failed] = agent->queue()->counters();
  EXPECT_EQ(completed, 2u);
  EXPECT_EQ(failed, 0u);
}

// Stopping a node as a service does: new work is refused, the running task finishes and its
// result reaches the backend, then the node leaves without reconnecting.
TEST_F(AgentTest, ADrainFinishesRunningTasksRefusesNewOnesAndLeaves) {
  ASSERT_TRUE(start().ok());
  engine.script("/api/generate", devnet::Scripted::delayed(600ms), 1);
  const std::string running =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "finish me"}}));
  ASSERT_TRUE(engine.wait_until([&] { return engine.requests_to("/api/generate").size() == 1; }));
  std::promise<void> drained;
  auto done = drained.get_future();
  asio::co_spawn(rt.executor(), agent->drain(10s),
                 [&drained](std::exception_ptr) { drained.set_value(); });
  ASSERT_TRUE(backend.wait_until([&] { return !agent->queue()->taking(); }));
  const std::string late =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "too late"}}));
  auto reject = backend.wait_for_message("task:reject", late);
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->data["reason"], "node at capacity");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(story(running), (std::vector<std::string>{"task:accept", "progress 10", "task:complete",
                                                      "progress 100"}));
  ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 0; }));
  EXPECT_EQ(agent->session()->running_tasks(), 0u);
  EXPECT_FALSE(backend.wait_until([&] { return backend.open_connection_count() > 0; }, 300ms));
}

// A node whose operator paused it refuses every new assignment as at capacity (the one reason
// the backend knows), while the task it runs finishes and its heartbeats go on; after a resume
// it serves again.
TEST_F(AgentTest, APausedNodeRefusesNewTasksFinishesItsRunningOneAndServesAfterAResume) {
  config.heartbeat_interval = 1;
  auto gate = WorkGate::create(rt, WorkConditions(), WorkSources());
  gate->start();
  ASSERT_TRUE(start([&](Agent::Options& o) { o.work_gate = gate; }).ok());
  engine.script("/api/generate", devnet::Scripted::delayed(600ms), 1);
  const std::string running =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "finish me"}}));
  ASSERT_TRUE(engine.wait_until([&] { return engine.requests_to("/api/generate").size() == 1; }));
  ASSERT_TRUE(gate->pause().paused);
  const auto beats = [&] { return backend.node(*agent->config().node_id)->heartbeats; };
  const std::size_t beats_at_pause = beats();
  const std::string refused =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "not now"}}));
  auto reject = backend.wait_for_message("task:reject", refused);
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->data["reason"], "node at capacity");
  ASSERT_TRUE(backend.wait_for_message("task:complete", running));
  EXPECT_TRUE(backend.wait_until([&] { return beats() > beats_at_pause; }));
  EXPECT_EQ(story(refused), std::vector<std::string>{"task:reject"});

  EXPECT_FALSE(gate->resume().paused);
  const std::string served =
      backend.submit_task(TaskOrder("completion", model(), json{{"prompt", "now"}}));
  ASSERT_TRUE(backend.wait_for_message("task:complete", served));
  EXPECT_EQ(story(served).front(), "task:accept");
  rt.block_on(gate->stop());
}

TEST_F(AgentTest, ShutdownLeavesTheNetworkForGood) {
  ASSERT_TRUE(start().ok());
  ASSERT_EQ(backend.open_connection_count(), 1u);
  rt.block_on(agent->shutdown());
  ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 0; }));
  EXPECT_EQ(agent->session()->running_tasks(), 0u);
  // Nothing opens a connection for it again, nor registers it with other models.
  auto again = rt.block_on(agent->session()->connect(agent->config().api_key));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().top(), "connection closed");
  auto models = rt.block_on(agent->register_models({"llama3"}));
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().top(), "agent stopped");
  EXPECT_EQ(backend.connections().size(), 1u);
  EXPECT_EQ(backend.registrations().size(), 1u);
}

// The observers see every task message marked with its task's type and model, which no frame
// carries, and every beat the backend receives.
TEST_F(AgentTest, ObserversSeeEachTaskMessageWithItsTypeAndModelAndEachBeat) {
  std::mutex mutex;
  std::vector<TaskMessage> seen;
  std::atomic<std::size_t> beats{0};
  ASSERT_TRUE(start([&](Agent::Options& o) {
                o.task_message_observer = [&](const TaskMessage& m) {
                  std::lock_guard lock(mutex);
                  seen.push_back(m);
                };
                o.heartbeat_observer = [&beats] { ++beats; };
              }).ok());
  const std::string chat = backend.submit_task(TaskOrder(
      "chat", model(), json{{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}));
  const std::string odd =
      backend.submit_task(TaskOrder("summarize", "other-model", json::object()));
  ASSERT_TRUE(backend.wait_for_task(chat, TaskStatus::kCompleted).has_value());
  ASSERT_TRUE(backend.wait_for_task(odd, TaskStatus::kFailed).has_value());
  ASSERT_TRUE(
      backend.wait_until([&] { return story(chat).size() == 4 && story(odd).size() == 4; }));

  std::lock_guard lock(mutex);
  std::map<std::string, std::vector<std::string>> marks;
  for (const auto& m : seen) marks[m.task_id].push_back(m.task_type + " " + m.model_name);
  EXPECT_EQ(marks[chat], std::vector<std::string>(4, "chat " + model()));
  EXPECT_EQ(marks[odd], std::vector<std::string>(4, "summarize other-model"));
  // Each is stamped when queued, so that the time from acceptance to result (which the pump
  // may see late) holds the whole run.
  std::map<std::string, TaskMessage> of_chat;
  for (const auto& m : seen) {
    if (m.task_id == chat) of_chat.emplace(m.type(), m);
  }
  ASSERT_EQ(of_chat.count("task:accept"), 1u);
  ASSERT_EQ(of_chat.count("task:complete"), 1u);
  const TaskMessage& accepted = of_chat.at("task:accept");
  const TaskMessage& completed = of_chat.at("task:complete");
  EXPECT_NE(accepted.queued_at, Clock::time_point());
  EXPECT_GE(completed.queued_at - accepted.queued_at,
            std::chrono::milliseconds(completed.processing_time_ms));
  for (const auto& m : backend.messages()) {
    if (m.type.rfind("task:", 0) != 0) continue;
    EXPECT_EQ(m.text.find("other-model"), std::string::npos) << m.text;
    EXPECT_FALSE(m.data.contains("taskType") || m.data.contains("modelName")) << m.text;
  }
  // The first beat leaves at the start but through the sampling lane, so nothing orders it
  // before the tasks' results: wait for it rather than expect it.
  const std::string node_id = *agent->config().node_id;
  ASSERT_TRUE(backend.node(node_id).has_value());
  ASSERT_TRUE(backend.wait_until([&] { return backend.node(node_id)->heartbeats >= 1; }));
  EXPECT_TRUE(backend.wait_until([&] { return backend.node(node_id)->heartbeats == beats; }));
}

// A start that fails says why, down to the cause an operator can act on: the request that
// failed and what stopped it, whether the port is closed, a proxy wants credentials, the
// certificate is not trusted or the backend refuses with a message of its own.
TEST_F(AgentTest, EachStartFailureCarriesItsCause) {
  devnet::ConnectProxy::Options po;
  po.user = "proxy-user";
  po.password = "proxy-pass";
  po.names = {{"backend.test", "127.0.0.1"}};  // loopback itself never goes through a proxy
  devnet::ConnectProxy proxy(rt.executor(), po);
  const std::string proxied = "http://backend.test:" + std::to_string(backend.port());
  FakeBackend::Options tls_options;
  tls_options.server.tls = devnet::TestCertificate::generate();
  FakeBackend untrusted(rt.executor(), tls_options);
  const std::string refused = testing::refused_base_url(rt.executor());

  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> arrange;
    std::map<std::string, std::string> proxy_env;
    std::vector<std::string> said;  // each must appear in the error, in this order
  };
  const std::vector<Case> cases = {
      {"a closed port",
       [&](AgentConfig& c) { c.backend_url = refused; },
       {},
       {"POST " + refused + "/api/v1/nodes/register", "connection refused"}},
      {"a proxy that wants credentials",
       [&](AgentConfig& c) {
         c.backend_url = proxied;
         c.ws_url = "ws://backend.test:" + std::to_string(backend.port());
       },
       {{"http_proxy", proxy.url()}},
       {"POST " + proxied + "/api/v1/nodes/register", "407"}},
      {"an untrusted certificate",
       [&](AgentConfig& c) {
         c.backend_url = untrusted.base_url();
         c.ws_url = untrusted.ws_base_url();
       },
       {},
       {"POST " + untrusted.base_url() + "/api/v1/nodes/register", "certificate"}},
      {"a refusal with the backend's message",
       [&](AgentConfig&) {
         backend.script_http(
             "/api/v1/nodes/register",
             devnet::Reply::json(
                 403, R"({"success":false,"error":{"message":"registrations are closed"}})"));
       },
       {},
       {"Registration failed (HTTP 403): registrations are closed"}},
  };
  const AgentConfig base = config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = base;
    c.arrange(config);
    testing::ScopedProxyEnvironment env(c.proxy_env);
    auto started = start();
    ASSERT_FALSE(started.ok());
    const std::string text = started.error().chain();
    std::size_t at = 0;
    for (const auto& part : c.said) {
      at = text.find(part, at);
      ASSERT_NE(at, std::string::npos) << "\"" << part << "\" missing from: " << text;
    }
    rt.block_on(agent->shutdown());
    agent.reset();
  }
}

}  // namespace
}  // namespace zv
