#pragma once

// WebSocket client for ws:// and wss:// addresses: the standard opening handshake (no extra
// headers, no subprotocol), text/Ping/Pong/Close frames, and a receive side that tells a close
// frame (with its code and reason) from a connection dropped without one. Received Pings are
// answered with a Pong carrying the same payload while a receive is pending.
//
// A connection is bound to the executor (strand) of the coroutine that opened it; every call
// must come from that strand. One receive and one send may be in progress at the same time;
// sends are queued behind each other.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/runtime.h"

namespace zv {

struct WsReceived {
  enum class Kind : std::uint8_t {
    kText,
    kBinary,
    kClosed,   // the peer sent a Close frame: close_code and close_reason hold what it said
    kDropped,  // the connection ended without a Close frame; `error` says how
  };
  Kind kind = Kind::kDropped;
  std::string data;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::string error;
};

enum class WsControl : std::uint8_t { kPing, kPong, kClose };

class WsConnection {
 public:
  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    std::chrono::milliseconds handshake_timeout{30'000};
    std::string extra_ca_file;
    std::size_t max_message_size = 16u << 20;
  };

  virtual ~WsConnection() = default;

  // Opens a connection to `url` (ws:// or wss://). An upgrade the server refuses is an error
  // whose text names the HTTP status.
  static Awaitable<Result<std::unique_ptr<WsConnection>>> connect(std::string url,
                                                                  Options options = Options());

  virtual Awaitable<Result<void>> send_text(std::string text) = 0;
  virtual Awaitable<Result<void>> send_ping(std::string payload) = 0;
  virtual Awaitable<Result<void>> send_pong(std::string payload) = 0;
  virtual Awaitable<Result<void>> send_close(std::uint16_t code, std::string reason) = 0;

  // The next data message, or how the connection ended. After kClosed or kDropped, further
  // calls return the same end again.
  virtual Awaitable<WsReceived> receive() = 0;

  // Called (on the connection's strand) for every Ping, Pong and Close frame received.
  virtual void on_control(std::function<void(WsControl, std::string_view)> handler) = 0;

  // Closes the socket at once, without a Close frame; pending operations end.
  virtual void abort() = 0;
};

}  // namespace zv
