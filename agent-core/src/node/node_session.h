#pragma once

// NodeSession: the node's live connection to the backend. It opens the node WebSocket with the
// API key, keeps it alive with pings, turns every received message into an AgentEvent, carries
// every outgoing message through one write channel, and reconnects with exponential back-off
// when the connection drops. It decides nothing about tasks or registration.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "node/events.h"
#include "node/reconnect.h"
#include "platform/async_mutex.h"
#include "platform/channel.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "platform/ws_client.h"

namespace zv {

struct OutFrame {
  enum class Kind : std::uint8_t { kText, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;           // text, ping/pong payload, or close reason
  std::uint16_t code = 1000;  // close code
};

class NodeSession : public std::enable_shared_from_this<NodeSession> {
 public:
  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    // A Ping every period; no frame from the backend for two periods, or a write stuck for
    // one, ends the connection.
    std::chrono::milliseconds keepalive_period{30'000};
    // Shortest time from opening a connection to the first reconnect attempt after it drops,
    // so that a backend closing every connection at once cannot make the node spin.
    std::chrono::milliseconds min_reconnect_cycle{100};
    WsConnection::Options ws;
    // A number in [0, 1) for each reconnect wait's jitter; uniformly random when empty.
    std::function<double()> reconnect_random;
  };

  static std::shared_ptr<NodeSession> create(Executor ex, std::string ws_base,
                                             ReconnectConfig reconnect, EventSender events,
                                             Options options = Options());
  ~NodeSession();

  // Stores the key, ends the current connection and its tasks (and a reconnect episode that
  // may still run), and opens a new connection. Does not wait for the backend's "connected".
  Awaitable<Result<void>> connect(std::optional<std::string> api_key);
  // Ends the current connection's tasks at once; reports nothing.
  Awaitable<void> disconnect();
  // connect() with the key the session holds: the waiting reconnect episode, if any, is
  // replaced by an attempt now.
  Awaitable<Result<void>> reconnect_now();
  // Ends the connection and any reconnecting for good: later connects fail with
  // "connection closed". For a session whose owner is being discarded.
  Awaitable<void> close();
  // The same after the frames already queued have been written: a Close frame (1000, "node
  // stopping") follows them, and the connection ends when the backend answers it or `limit`
  // has passed.
  Awaitable<void> close_gracefully(Clock::duration limit);
  // The key for the reconnects from now on (after a registration issued a new one); the open
  // connection, which the backend accepted with the old key, stays as it is.
  void set_api_key(std::optional<std::string> api_key);

  // Queues the envelope of (type, data) as one text frame for the connection's writer. "Not
  // connected" when there is no write channel, "Write channel closed" when the connection's
  // writer has ended.
  Result<void> queue_message(std::string_view type, const json& data);
  Result<void> queue_frame(OutFrame frame);
  // Until the open connection's write queue holds fewer frames than its bound, or the writer
  // has ended; at once when not connected. Queuing itself never waits: a producer that can
  // wait (the task messages) calls this first, and so holds back what feeds it.
  Awaitable<void> write_room();

  // The connection address for a key: base + "/api/v1/ws/node?apiKey=" + key, unchanged.
  [[nodiscard]] std::string address_for(const std::optional<std::string>& api_key) const;
  // The same with the key replaced by "***", for diagnostics.
  [[nodiscard]] std::string redacted_address(const std::optional<std::string>& api_key) const;

  // The number of connect() calls so far; events carry the epoch of their connection.
  [[nodiscard]] std::uint64_t epoch() const { return epoch_.load(); }

  // Tasks currently listed for the open connections (three per connection); for tests.
  [[nodiscard]] std::size_t running_tasks() const;

  struct Connection;

 private:
  NodeSession(Executor ex, std::string ws_base, ReconnectConfig reconnect, EventSender events,
              Options options);

  Awaitable<Result<void>> open_connection(std::optional<std::string> api_key, std::uint64_t epoch);
  Awaitable<void> disconnect_locked();
  Awaitable<void> writer(std::shared_ptr<NodeSession> self, std::shared_ptr<Connection> conn,
                         Channel<OutFrame>::Receiver frames);
  Awaitable<void> reader(std::shared_ptr<NodeSession> self, std::shared_ptr<Connection> conn);
  Awaitable<void> keepalive(std::shared_ptr<NodeSession> self, std::shared_ptr<Connection> conn);
  Awaitable<void> reconnect_episode(std::shared_ptr<NodeSession> self, Clock::time_point not_before,
                                    std::uint64_t epoch, std::uint32_t first_attempt);
  Awaitable<bool> reconnect_attempt(std::uint64_t epoch);
  // Marks the session closed and stops any reconnect episode.
  void close_for_good();
  void start_episode(Clock::time_point not_before, std::uint64_t epoch, bool refused);
  void emit(AgentEvent event, std::uint64_t epoch);

  Executor ex_;
  std::string base_;
  ReconnectConfig reconnect_;
  EventSender events_;
  Options options_;

  mutable std::mutex write_mutex_;
  std::optional<Channel<OutFrame>::Sender> write_slot_;
  mutable std::mutex key_mutex_;
  std::optional<std::string> key_slot_;
  mutable std::mutex episode_mutex_;
  TaskHandle episode_;          // guarded by episode_mutex_
  std::uint32_t refusals_ = 0;  // guarded by episode_mutex_: key refusals in a row

  AsyncMutex tasks_mutex_;
  struct Listed {
    std::shared_ptr<Connection> conn;
    std::vector<TaskHandle> tasks;
  };
  std::vector<Listed> tasks_;  // guarded by tasks_mutex_
  // Set first thing by close(); every path that would open a connection checks it.
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> task_count_{0};
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace zv
