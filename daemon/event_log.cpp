#include "daemon/event_log.h"

#include "platform/text.h"

namespace zv::daemon {

namespace {

// A string member of a body, else `fallback`: a received body may have any shape, and a log
// line must never end the program.
std::string string_member(const json& body, const char* key, std::string fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string describe_event(const AgentEvent& e) {
  using Kind = AgentEvent::Kind;
  switch (e.kind) {
    case Kind::kConnected:
      return "connected to the backend";
    case Kind::kTaskAssigned: {
      const json& body = e.message ? e.message->body : e.body;
      return "task assigned: " + printable(string_member(body, "taskId", "(no id)")) + " (" +
             printable(string_member(body, "taskType", string_member(body, "type", "?"))) + ")";
    }
    case Kind::kHeartbeatAck:
      return "heartbeat acknowledged";
    case Kind::kNodeClaimed:
      return "node claimed by an operator";
    case Kind::kError:
      return "backend error: " + printable(e.text);
    case Kind::kDisconnected:
      return "disconnected (code " + (e.code ? std::to_string(*e.code) : std::string("none")) +
             (e.reason && !e.reason->empty() ? ", " + printable(*e.reason) : std::string()) + ")";
    case Kind::kCustom:
      return "message \"" + printable(e.text) + "\"";
  }
  return "event";
}

std::optional<std::string> describe_task_message(const TaskMessage& m) {
  const std::string id = printable(m.task_id);
  switch (m.kind) {
    case TaskMessage::Kind::kComplete:
      return "task " + id + " completed in " + std::to_string(m.processing_time_ms) + " ms (" +
             std::to_string(m.input_tokens) + " in, " + std::to_string(m.output_tokens) + " out)";
    case TaskMessage::Kind::kFail:
      return "task " + id + " failed after " + std::to_string(m.processing_time_ms) +
             " ms: " + printable(m.text);
    case TaskMessage::Kind::kReject:
      return "task " + id + " rejected: " + printable(m.text);
    case TaskMessage::Kind::kAccept:
    case TaskMessage::Kind::kProgress:
      return std::nullopt;
  }
  return std::nullopt;
}

Priority priority_of(const AgentEvent& e) {
  using Kind = AgentEvent::Kind;
  switch (e.kind) {
    case Kind::kError:
    case Kind::kDisconnected:
      return Priority::kWarning;
    case Kind::kNodeClaimed:
      return Priority::kNotice;
    case Kind::kConnected:
    case Kind::kTaskAssigned:
    case Kind::kHeartbeatAck:
    case Kind::kCustom:
      return Priority::kInfo;
  }
  return Priority::kInfo;
}

Priority priority_of(const TaskMessage& m) {
  switch (m.kind) {
    case TaskMessage::Kind::kFail:
      return Priority::kWarning;
    case TaskMessage::Kind::kReject:
      return Priority::kNotice;
    case TaskMessage::Kind::kComplete:
    case TaskMessage::Kind::kAccept:
    case TaskMessage::Kind::kProgress:
      return Priority::kInfo;
  }
  return Priority::kInfo;
}

}  // namespace zv::daemon
