#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/commands/app.h"
#include "desktop/commands/app_state.h"
#include "tests/unit/desktop/commands/recording_sink.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;

class StatusCommandsTest : public ::testing::Test {
 protected:
  Runtime rt;
  std::filesystem::path dir;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  void SetUp() override {
    char tmpl[] = "/tmp/zv-desktop-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<DesktopApp> make_app(const std::string& file_text) {
    const auto path = dir / "zorventis-agent" / "config.json";
    if (!file_text.empty()) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << file_text;
    }
    DesktopApp::Options o;
    o.config_path = path;
    o.meta_delay = 50ms;
    return DesktopApp::create(rt, sink, o);
  }

  json call(DesktopApp& app, const std::string& name, json args = json::object()) {
    const CommandFn* fn = app.commands().find(name);
    EXPECT_NE(fn, nullptr) << name;
    auto r = rt.block_on((*fn)(args));
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? *r : json();
  }
};

TEST_F(StatusCommandsTest, AnswersBeforeRegistrationAndNeverShowTheKey) {
  auto app = make_app(R"({"nodeName":"Node-a"})");
  EXPECT_EQ(call(*app, "agent_ping"), json("pong"));
  EXPECT_EQ(call(*app, "agent_get_status"),
            (json{{"nodeId", nullptr}, {"nodeName", "Node-a"}, {"wsConnected", false},
                  {"apiKey", false}, {"onboardingCompleted", false}}));

  {
    auto& state = app->state();
    auto guard = rt.block_on(state.config_lock.lock());
    state.config.node_id = "n-1";
    state.config.api_key = "secret-key";
  }
  const json status = call(*app, "agent_get_status");
  EXPECT_EQ(status["nodeId"], "n-1");
  EXPECT_EQ(status["apiKey"], true);
  EXPECT_EQ(status.dump().find("secret-key"), std::string::npos);
  EXPECT_EQ(call(*app, "agent_get_current_state"),
            (json{{"wsConnected", false}, {"meta", {{"version", "0.2.2"}}}, {"nodeId", "n-1"},
                  {"nodeName", "Node-a"}}));
}

// The page shows what the node runs with: the numbers as the running node bounds them, not as
// written, and the address as its clients use it.
TEST_F(StatusCommandsTest, TheRuntimeConfigIsWhatTheNodeRunsWith) {
  const struct {
    const char* file;
    json answer;
  } cases[] = {
      {R"({"nodeName":"a","backendUrl":"https://api.example.test/"})",
       json{{"maxConcurrentTasks", 1},
            {"taskTimeoutSeconds", 120},
            {"heartbeatIntervalSeconds", 30},
            {"backendUrl", "https://api.example.test"},
            {"agentRunning", false}}},
      {R"({"nodeName":"a","backendUrl":"http://127.0.0.1:6000//","maxConcurrentTasks":0,
           "taskTimeout":18446744073709551615,"heartbeatInterval":0})",
       json{{"maxConcurrentTasks", 1},
            {"taskTimeoutSeconds", 86400},
            {"heartbeatIntervalSeconds", 1},
            {"backendUrl", "http://127.0.0.1:6000"},
            {"agentRunning", false}}},
      {R"({"nodeName":"a","maxConcurrentTasks":100000,"taskTimeout":45,"heartbeatInterval":10})",
       json{{"maxConcurrentTasks", 1024},
            {"taskTimeoutSeconds", 45},
            {"heartbeatIntervalSeconds", 10},
            {"backendUrl", "http://127.0.0.1:6000"},
            {"agentRunning", false}}},
  };
  for (const auto& c : cases) {
    auto app = make_app(c.file);
    EXPECT_EQ(call(*app, "agent_get_runtime_config"), c.answer) << c.file;
  }
}

TEST_F(StatusCommandsTest, AnInvalidFileGivesDefaultsAndTheSetupGreetsThePageOnce) {
  auto app = make_app("{ not json");
  EXPECT_EQ(call(*app, "agent_get_status")["nodeName"].get<std::string>().rfind("Node-", 0), 0u);
  app->setup();
  ASSERT_TRUE(sink->wait_for([](const auto& events) { return !events.empty(); }));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "agent:event");
  EXPECT_EQ(events[0].payload, (json{{"event", "agent:meta"}, {"payload", {{"version", "0.2.2"}}}}));
}

}  // namespace
}  // namespace zv::desktop
