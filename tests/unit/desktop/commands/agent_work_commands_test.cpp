// The window's pause, resume and work conditions: what the page gets back, the events it is
// told, what the file keeps, and what the backend sees of a paused node.

#include "desktop/commands/agent_work_commands.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

class WorkCommandsTest : public DesktopFixture {
 protected:
  std::shared_ptr<std::atomic<bool>> on_battery = std::make_shared<std::atomic<bool>>(false);

  void SetUp() override {
    DesktopFixture::SetUp();
    customize = [battery = on_battery](DesktopApp::Options& o) {
      WorkSources sources;
      sources.on_battery = [battery] { return std::optional<bool>(battery->load()); };
      o.work_sources = sources;
      o.work_gate.check_interval = 10ms;
      o.work_gate.settle = 50ms;
    };
  }

  // The payload of the latest "work:state" event, once one satisfies `ok`.
  std::optional<json> wait_work_state(const std::function<bool(const json&)>& ok) {
    std::optional<json> found;
    sink->wait_for(
        [&](const auto& events) {
          for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->name != "agent:event" || it->payload.at("event") != "work:state") continue;
            if (!ok(it->payload.at("payload"))) return false;
            found = it->payload.at("payload");
            return true;
          }
          return false;
        },
        10s);
    return found;
  }
};

// The page can pause before the agent has started; a start while paused takes no task, and a
// resume serves again. Every change reaches the page as it happens.
TEST_F(WorkCommandsTest, APauseFromTheWindowHoldsAcrossTheStartAndAResumeServesAgain) {
  make_app();
  const json first = call("agent_get_work_state");
  EXPECT_EQ(first["paused"], false);
  EXPECT_EQ(first["conditions"]["schedule"], nullptr);

  const json paused = call("agent_pause");
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["manual"], true);
  EXPECT_EQ(paused["reason"], "paused by the operator");
  ASSERT_TRUE(wait_work_state([](const json& s) { return s["paused"] == true; }));

  ASSERT_TRUE(run("agent_start").ok());
  const std::string model = devnet::FakeEngine::default_models().front().name;
  const std::string refused =
      backend->submit_task(devnet::TaskOrder("completion", model, json{{"prompt", "not now"}}));
  auto reject = backend->wait_for_message("task:reject", refused);
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->data["reason"], "node at capacity");

  EXPECT_EQ(call("agent_resume")["paused"], false);
  ASSERT_TRUE(wait_work_state([](const json& s) { return s["paused"] == false; }));
  const std::string served =
      backend->submit_task(devnet::TaskOrder("completion", model, json{{"prompt", "now"}}));
  EXPECT_TRUE(backend->wait_for_message("task:complete", served).has_value());
}

TEST_F(WorkCommandsTest, SavedConditionsAreKeptInTheFileAndApplyAtOnce) {
  make_app();
  ASSERT_TRUE(run("agent_start").ok());
  on_battery->store(true);
  const json conditions = json::parse(R"({"schedule": [{"days": ["sat", "sun"],
      "start": "00:00", "end": "24:00"}, {"days": ["mon", "tue", "wed", "thu", "fri"],
      "start": "00:00", "end": "24:00"}], "pauseOnBattery": true, "userIdleMinutes": null,
      "maxCpuLoad": null, "maxGpuTemperature": 85})");
  const json state = call("agent_save_work_conditions", conditions);
  EXPECT_EQ(state["paused"], true);
  EXPECT_EQ(state["reason"], "on battery power");
  EXPECT_EQ(state["conditions"], conditions);
  // No card answers on this test's machine: the page is told the limit does nothing here.
  EXPECT_EQ(state["unreadable"], json::array({"maxGpuTemperature"}));
  EXPECT_EQ(file_json()["workConditions"], conditions);
  auto event = wait_work_state([](const json& s) { return s["reason"] == "on battery power"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["conditions"], conditions);
  const std::string model = devnet::FakeEngine::default_models().front().name;
  const std::string refused =
      backend->submit_task(devnet::TaskOrder("completion", model, json{{"prompt", "unplugged"}}));
  auto reject = backend->wait_for_message("task:reject", refused);
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->data["reason"], "node at capacity");

  // Back on mains, after the settle time, the node works.
  on_battery->store(false);
  ASSERT_TRUE(wait_work_state([](const json& s) { return s["paused"] == false; }));
  const std::string served =
      backend->submit_task(devnet::TaskOrder("completion", model, json{{"prompt", "plugged"}}));
  EXPECT_TRUE(backend->wait_for_message("task:complete", served).has_value());

  // A bad value changes nothing, in the file or in force.
  const json before = file_json();
  const struct {
    json args;
    const char* error;
  } bad[] = {
      {json{{"maxCpuLoad", 5}}, "maxCpuLoad must be from 10 to 100"},
      {json{{"schedule", json::array()}}, "at least one window"},
      {json{{"schedule",
             json::array({json{{"days", {"mon"}}, {"start", "25:00"}, {"end", "01:00"}}})}},
       "schedule[0].start must be a time HH:MM"},
      {json("text"), "work conditions"},
  };
  for (const auto& tc : bad) {
    auto r = run("agent_save_work_conditions", tc.args);
    ASSERT_FALSE(r.ok()) << tc.args;
    EXPECT_NE(r.error().chain().find(tc.error), std::string::npos) << r.error().chain();
  }
  EXPECT_EQ(file_json(), before);
  EXPECT_EQ(call("agent_get_work_state")["conditions"], conditions);
}

TEST_F(WorkCommandsTest, AFileThatCannotBeWrittenKeepsTheConditionsInForce) {
  make_app();
  // The file's place is taken by a folder: the save fails.
  std::filesystem::remove(config_file());
  std::filesystem::create_directory(config_file());
  auto r = run("agent_save_work_conditions", json{{"pauseOnBattery", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("saving the configuration failed"), std::string::npos)
      << r.error().chain();
  const json state = call("agent_get_work_state");
  EXPECT_EQ(state["conditions"]["pauseOnBattery"], false);
  std::filesystem::remove(config_file());
}

}  // namespace
}  // namespace zv::desktop
