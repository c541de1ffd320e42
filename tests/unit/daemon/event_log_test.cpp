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
      // Texts the backend chose cannot start a line of their own.
      {AgentEvent::error("bad\n[agent] forged"), "backend error: bad?[agent] forged"},
      {assigned(R"({"type":"task:assign","data":{"taskId":"t\r\n3","taskType":"chat"}})"),
       "task assigned: t??3 (chat)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_event(c.event), c.line);
}

TEST(DaemonLog, TaskOutcomeLinesAndNoneForProgress) {
  EXPECT_EQ(describe_task_message(TaskMessage::complete("t1", 1234, "text", 4, 7)),
            "task t1 completed in 1234 ms (4 in, 7 out)");
  EXPECT_EQ(describe_task_message(TaskMessage::fail("t1", 5, "task timed out after 2s")),
            "task t1 failed after 5 ms: task timed out after 2s");
  EXPECT_EQ(describe_task_message(TaskMessage::reject("t1")), "task t1 rejected: node at capacity");
  EXPECT_EQ(describe_task_message(TaskMessage::progress_of("t1", 10)), std::nullopt);
  EXPECT_EQ(describe_task_message(TaskMessage::accept("t1")), std::nullopt);
  // The task id came from the backend, and an error may quote the engine.
  EXPECT_EQ(describe_task_message(TaskMessage::fail("t\n2", 5, "engine said \x1b[31mno")),
            "task t?2 failed after 5 ms: engine said ?[31mno");
}

}  // namespace
}  // namespace zv::daemon
