#include "daemon/event_log.h"

namespace zv::daemon {

namespace {

// A string member of a body, else `fallback`: a received body may have any shape, and a log
// line must never end the program.
std::string string_member(const json& body, const char* key, std::string fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A member written as JSON text ("0" when absent).
std::string number_member(const json& body, const char* key) {
  if (!body.is_object()) return "0";
  auto it = body.find(key);
  return it != body.end() ? it->dump() : "0";
}

}  // namespace

std::string describe_event(const AgentEvent& e) {
  using Kind = AgentEvent::Kind;
  switch (e.kind) {
    case Kind::kConnected:
      return "connected to the backend";
    case Kind::kTaskAssigned: {
      const json& body = e.message ? e.message->body : e.body;
      return "task assigned: " + string_member(body, "taskId", "(no id)") + " (" +
             string_member(body, "taskType", string_member(body, "type", "?")) + ")";
    }
    case Kind::kHeartbeatAck:
      return "heartbeat acknowledged";
    case Kind::kNodeClaimed:
      return "node claimed by an operator";
    case Kind::kError:
      return "backend error: " + e.text;
    case Kind::kDisconnected:
      return "disconnected (code " + (e.code ? std::to_string(*e.code) : std::string("none")) +
             (e.reason && !e.reason->empty() ? ", " + *e.reason : std::string()) + ")";
    case Kind::kCustom:
      return "message \"" + e.text + "\"";
  }
  return "event";
}

std::optional<std::string> describe_task_message(const json& m) {
  const std::string type = string_member(m, "type", "");
  const std::string id = string_member(m, "taskId", "");
  if (type == "task:complete") {
    json tokens;  // null unless the message has result.tokens
    if (auto result = m.find("result"); result != m.end() && result->is_object()) {
      tokens = result->value("tokens", json());
    }
    return "task " + id + " completed in " + number_member(m, "processingTimeMs") + " ms (" +
           number_member(tokens, "input") + " in, " + number_member(tokens, "output") + " out)";
  }
  if (type == "task:fail") {
    return "task " + id + " failed after " + number_member(m, "processingTimeMs") +
           " ms: " + string_member(m, "error", "");
  }
  if (type == "task:reject") return "task " + id + " rejected: " + string_member(m, "reason", "");
  return std::nullopt;
}

}  // namespace zv::daemon
