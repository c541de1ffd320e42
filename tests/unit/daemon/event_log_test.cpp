#include "daemon/event_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/wire.h"

namespace zv::daemon {
namespace {

AgentEvent assigned(const char* received) {
  auto message = decode_inbound(received);
  EXPECT_TRUE(message.has_value()) << received;
  return AgentEvent::from_message(std::move(*message));
}

TEST(DaemonLog, EventLinesWhateverShapeTheBackendGaveTheTask) {
  struct Case {
    AgentEvent event;
    const char* line;
  };
  const std::vector<Case> cases = {
      {assigned(R"({"type":"task:assign","data":{"taskId":"t1","taskType":"chat"}})"),
       "task assigned: t1 (chat)"},
      {assigned(R"({"type":"task:assign","data":{"id":"t2","type":"embedding"}})"),
       "task assigned: (no id) (embedding)"},
      // Bodies that no task decodes from are still relayed, and logged without ending the log.
      {assigned(R"({"type":"task:assign","data":{"taskId":5,"taskType":["chat"]}})"),
       "task assigned: (no id) (?)"},
      {assigned(R"({"type":"task:assign","data":[1,2]})"), "task assigned: (no id) (?)"},
      {assigned(R"({"type":"task:assign"})"), "task assigned: (no id) (?)"},
      {AgentEvent::connected(), "connected to the backend"},
      {AgentEvent::error("bad key"), "backend error: bad key"},
      {AgentEvent::disconnected(1008, "policy"), "disconnected (code 1008, policy)"},
      {AgentEvent::disconnected(std::nullopt, std::nullopt), "disconnected (code none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_event(c.event), c.line);
}

TEST(DaemonLog, TaskOutcomeLinesAndNoneForProgress) {
  EXPECT_EQ(describe_task_message(task_complete_message("t1", 1234, "text", 4, 7)),
            "task t1 completed in 1234 ms (4 in, 7 out)");
  EXPECT_EQ(describe_task_message(task_fail_message("t1", 5, "task timed out after 2s")),
            "task t1 failed after 5 ms: task timed out after 2s");
  EXPECT_EQ(describe_task_message(task_reject_message("t1")), "task t1 rejected: node at capacity");
  EXPECT_EQ(describe_task_message(task_progress_message("t1", 10)), std::nullopt);
  EXPECT_EQ(describe_task_message(task_accept_message("t1")), std::nullopt);
  // A message of another shape is described as far as it goes.
  EXPECT_EQ(describe_task_message(json{{"type", "task:complete"}, {"result", 3}}),
            "task  completed in 0 ms (0 in, 0 out)");
  EXPECT_EQ(describe_task_message(json::array()), std::nullopt);
}

}  // namespace
}  // namespace zv::daemon
