#include "node/events.h"

namespace zv {

AgentEvent AgentEvent::error(std::string text) {
  AgentEvent e;
  e.kind = Kind::kError;
  e.text = std::move(text);
  return e;
}

AgentEvent AgentEvent::disconnected(std::optional<std::uint16_t> code,
                                    std::optional<std::string> reason) {
  AgentEvent e;
  e.kind = Kind::kDisconnected;
  e.code = code;
  e.reason = std::move(reason);
  return e;
}

AgentEvent AgentEvent::from_message(InboundMessage message) {
  AgentEvent e;
  const std::string& type = message.type;
  if (type == "connected") {
    e.kind = Kind::kConnected;
  } else if (type == "task:assign") {
    e.kind = Kind::kTaskAssigned;
    // The body stays in the shared message: every relayed copy of the event would otherwise
    // copy the whole task document.
    e.message = std::make_shared<const InboundMessage>(std::move(message));
  } else if (type == "node:heartbeat:ack" || type == "heartbeat:ack") {
    e.kind = Kind::kHeartbeatAck;
  } else if (type == "node:claimed") {
    e.kind = Kind::kNodeClaimed;
    e.body = std::move(message.body);
  } else if (type == "error") {
    e.kind = Kind::kError;
    e.text = error_message_of(message.body);
  } else {
    e.kind = Kind::kCustom;
    e.text = type;
    e.body = std::move(message.body);
  }
  return e;
}

}  // namespace zv
