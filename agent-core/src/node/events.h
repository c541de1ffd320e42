#pragma once

// What the node's connection reports to the agent runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/wire.h"
#include "platform/channel.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace zv {

struct AgentEvent {
  enum class Kind : std::uint8_t {
    kConnected,
    kTaskAssigned,  // `message` holds the whole inbound message (body and where it came
                    // from); `body` stays null
    kHeartbeatAck,
    kNodeClaimed,   // `body`
    kError,         // `text`
    kDisconnected,  // `code` and `reason`, when a Close frame with a status arrived
    kCustom,        // `text` is the message type, `body` the message body
  };

  Kind kind = Kind::kConnected;
  json body;
  std::string text;
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  // The inbound message of a task assignment, kept whole so that decoding the task can still
  // refuse a member given twice in the received text.
  std::shared_ptr<const InboundMessage> message;
  // Which connect() call of the session the reporting connection descends from (the call
  // itself or a reconnect after it). Lets the handshake ignore what connections it has
  // already replaced reported.
  std::uint64_t epoch = 0;

  static AgentEvent connected() { return AgentEvent(); }
  static AgentEvent error(std::string text);
  static AgentEvent disconnected(std::optional<std::uint16_t> code,
                                 std::optional<std::string> reason);
  // The event of one received message, by its type.
  static AgentEvent from_message(InboundMessage message);
};

using EventSender = Channel<AgentEvent>::Sender;
using EventReceiver = Channel<AgentEvent>::Receiver;

// The most events a channel of them holds before the connection's reader waits for its consumer:
// a backend that sends faster than the node handles its messages is held back by TCP instead of
// growing the node's memory.
inline constexpr std::size_t kEventChannelCapacity = 256;

}  // namespace zv
