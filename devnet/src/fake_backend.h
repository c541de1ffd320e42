#pragma once

// The development backend: an in-process stand-in for the network's central server, on top of
// TestServer. One port serves the REST API (health, operator accounts, node registration, the
// node's task list) and the node WebSocket ("/api/v1/ws/node?apiKey=KEY"). It hands submitted
// tasks to connected nodes, keeps a record of every task from the messages the nodes send
// back, and records every node message and registration so that tests can wait for them.
//
// Test hooks change how the next connections or requests are answered (a refused key, a
// connection never confirmed, closed or dropped at once, a scripted HTTP answer) and act on the
// live connections (close, drop, send any frame).
//
// Every public method is thread-safe and returns copies. Callbacks of the server run on the
// runtime's threads; nothing here blocks them for longer than a short lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/src/test_server.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace zv::devnet {

// The life of a task on the backend. Completed and failed are final; rejected returns to the
// queue and the task is offered to the next node that has not refused it.
enum class TaskStatus : std::uint8_t {
  kPending,     // queued, not offered to any node
  kAssigned,    // "task:assign" sent
  kAccepted,    // the node sent "task:accept"
  kProcessing,  // the node reported progress and is running it
  kCompleted,
  kFailed,
  kRejected,  // the last node it was offered to refused it; waiting for another node
};
inline constexpr std::size_t kTaskStatusCount = 7;
static_assert(kTaskStatusCount == static_cast<std::size_t>(TaskStatus::kRejected) + 1);

// "pending", "assigned", "accepted", "processing", "completed", "failed", "rejected".
std::string_view task_status_name(TaskStatus status);

// What a task submitted to the backend asks for.
struct TaskOrder {
  TaskOrder() {}  // NOLINT: see Note [g++ 12 aggregates]
  TaskOrder(std::string type, std::string model, json request)
      : task_type(std::move(type)),
        model_name(std::move(model)),
        request_data(std::move(request)) {}
  std::string task_type = "completion";
  std::string model_name = "llama3.2";
  json request_data = json::object();
  std::uint8_t priority = 0;
  // Offer the task only to this node; otherwise to the connected nodes in turn.
  std::optional<std::string> node_id;
};

struct TaskRecord {
  std::string task_id;
  std::string task_type;
  std::string model_name;
  json request_data;
  std::uint8_t priority = 0;
  std::optional<std::string> target_node;  // TaskOrder::node_id
  std::string node_id;                     // the node it was last offered to; "" before that
  std::uint64_t connection = 0;            // the connection it was last offered over
  TaskStatus status = TaskStatus::kPending;
  std::vector<TaskStatus> history;        // every status taken, in order, the current one last
  std::vector<std::string> refused_by;    // nodes that sent "task:reject" for it
  std::optional<std::uint64_t> progress;  // the last progress figure reported
  std::optional<std::uint64_t> processing_time_ms;
  std::optional<std::string> response;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::string> error;  // failure text, or the reason of the last refusal
  std::uint64_t reward_micro = 0;    // in millionths of the reward token
  UtcTime created_at{};
  std::optional<UtcTime> completed_at;  // when it became completed or failed

  [[nodiscard]] double reward() const { return static_cast<double>(reward_micro) / 1e6; }
  [[nodiscard]] bool reached(TaskStatus s) const;
};

// The reward of a completed task, in millionths of the reward token: a fixed 0.01 per task
// plus 0.0001 per token, input and output alike. Failed and refused tasks earn nothing.
std::uint64_t reward_micro_for(std::uint32_t input_tokens, std::uint32_t output_tokens);

// The record as the REST API shows it: id and taskId, taskType, modelName, status, priority,
// nodeId, processingTimeMs, tokens {input, output}, response, error, reward and rewardAmount
// (the same number), createdAt, completedAt (null until final).
json task_record_json(const TaskRecord& task);

// One message a node sent over its WebSocket, in the order received.
struct NodeMessage {
  std::uint64_t connection = 0;  // the WsPeer id
  std::string node_id;           // the node of the connection's key; "" for an unknown key
  std::string type;              // "" when the text is not an object with a string `type`
  json data;                     // the envelope's `data` (null when absent)
  std::string timestamp;         // as sent; "" when absent or not a string
  std::string text;              // the frame's text
  // Why the message changed nothing although its type asks for a change (not JSON, a task
  // message without a valid `taskId`, a task of another node, ...). Empty when it was used.
  std::string problem;
};

struct Registration {
  json body;                          // null when the body was not JSON
  std::optional<std::string> bearer;  // the token sent, as sent
  bool bearer_valid = false;          // the token belongs to an account
  unsigned status = 0;                // the answer's status
  std::string node_id;                // issued or confirmed; "" when refused
  std::optional<std::string> user_id;
};

struct NodeConnection {
  std::uint64_t connection = 0;
  std::string node_id;     // "" for an unknown key
  bool key_valid = false;  // the key was current when the connection opened
  bool confirmed = false;  // "connected" was sent
  bool open = true;
  std::chrono::steady_clock::time_point opened_at;
  std::optional<std::chrono::steady_clock::time_point> closed_at;
};

struct NodeInfo {
  std::string node_id;
  std::string name;
  json specs;
  std::vector<std::string> supported_models;
  std::optional<std::string> user_id;
  std::size_t registrations = 0;
  std::size_t heartbeats = 0;
  json last_heartbeat;  // the body of the last "node:heartbeat"; null before the first
};

// How the next connections are answered, whatever their key.
struct ConnectScript {
  enum class Action : std::uint8_t {
    kNeverConfirm,   // accept the upgrade and stay silent
    kClose,          // accept, then close with `close_code` and `close_reason`
    kDrop,           // accept, then end the TCP connection without a Close frame
    kRefuseUpgrade,  // answer the upgrade request with `http_status`
  };
  ConnectScript() {}  // NOLINT: see Note [g++ 12 aggregates]
  explicit ConnectScript(Action a) : action(a) {}
  Action action = Action::kNeverConfirm;
  std::uint16_t close_code = 1000;
  std::string close_reason;
  unsigned http_status = 401;
};

class FakeBackend {
 public:
  static constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

  struct Options {
    Options() {}                 // NOLINT: see Note [g++ 12 aggregates]
    TestServer::Options server;  // port, bind address (127.0.0.1), optional TLS
    // One readable line per event (registration, connection, heartbeat, task). Called from
    // the runtime's threads; API keys appear only as their first 4 characters and "***".
    std::function<void(const std::string&)> log;
    // Serve POST/GET "/devnet/tasks" for submitting and listing tasks over HTTP.
    bool task_api = false;
    std::chrono::seconds claim_code_lifetime{24 * 3600};
  };

  explicit FakeBackend(Executor ex, Options options = Options());
  // Must not run on one of the runtime's threads (it stops the server).
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string base_url() const;     // "http://127.0.0.1:PORT" (or https)
  [[nodiscard]] std::string ws_base_url() const;  // "ws://127.0.0.1:PORT" (or wss)
  // "ws(s)://127.0.0.1:PORT/api/v1/ws/node?apiKey=" followed by `api_key`.
  [[nodiscard]] std::string node_ws_url(std::string_view api_key) const;
  // The server of the backend's current life (a new one after each come_up).
  [[nodiscard]] TestServer& server();

  // --- accounts and keys ---
  // Creates an operator account directly; false when the e-mail address is taken.
  bool add_account(const std::string& email, const std::string& password,
                   const std::string& role = "operator");
  // Creates (or re-keys) a node as a registration would and returns its new API key.
  std::string issue_key(const std::string& node_id);
  // The node's current key, if it has one.
  [[nodiscard]] std::optional<std::string> current_key(const std::string& node_id) const;
  // The key stops working for new connections and for the task list; open connections stay.
  void revoke_key(const std::string& api_key);

  // --- tasks ---
  // Queues a task and offers it at once when a node can take it. Returns its taskId.
  std::string submit_task(TaskOrder order = TaskOrder());
  [[nodiscard]] std::vector<TaskRecord> tasks() const;  // in submission order
  [[nodiscard]] std::optional<TaskRecord> task(const std::string& task_id) const;
  // How many tasks are in `status` now, without copying the list (for load runs).
  [[nodiscard]] std::size_t count_tasks(TaskStatus status) const;
  // Blocks until at least `at_least` tasks are in `status`, woken only when that happens (not
  // at every change, as wait_until is), so that a load run's waiting costs nothing.
  bool wait_for_tasks(TaskStatus status, std::size_t at_least,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // --- what the nodes did ---
  [[nodiscard]] std::vector<NodeMessage> messages() const;
  [[nodiscard]] std::vector<NodeMessage> messages_of(std::string_view type) const;
  [[nodiscard]] std::vector<Registration> registrations() const;
  [[nodiscard]] std::vector<NodeConnection> connections() const;
  [[nodiscard]] std::vector<NodeInfo> nodes() const;
  [[nodiscard]] std::optional<NodeInfo> node(const std::string& node_id) const;
  [[nodiscard]] std::size_t open_connection_count() const;

  // --- test hooks ---
  // The next `count` connections are answered by `script` instead of by their key.
  void script_connections(ConnectScript script, std::size_t count = kForever);
  // The next `count` connections are closed with `code` ("API key rejected") whatever their key.
  void refuse_keys(std::size_t count, std::uint16_t code = 4002);
  // Back to answering connections by their key.
  void clear_connection_script();
  // The next `count` requests to `path` (any method) get `reply` instead of the usual answer.
  void script_http(const std::string& path, Reply reply, std::size_t count = 1);
  // The backend goes away as a crashed or restarting server does: it stops listening and ends
  // every connection without a Close frame; its records, accounts and keys stay. While it is
  // down, connections to its port are refused. Not on one of the runtime's threads.
  void go_down();
  // It listens on the same port again. Not on one of the runtime's threads.
  void come_up();
  // Closes every open node connection with a Close frame, or drops it without one.
  void close_connections(std::uint16_t code, const std::string& reason);
  void drop_connections();
  // Sends `text` as it is to the open connections of `node_id` (all when absent); returns how
  // many connections it was queued for.
  std::size_t send_raw(const std::string& text,
                       const std::optional<std::string>& node_id = std::nullopt);
  // Sends an envelope {data, timestamp, type} the same way.
  std::size_t send_message(std::string_view type, const json& data,
                           const std::optional<std::string>& node_id = std::nullopt);

  // --- waiting (never longer than `limit`) ---
  // Blocks until `done()` holds, checked after every change of the backend or the server.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The first recorded message that matches.
  std::optional<NodeMessage> wait_for_message(
      const std::function<bool(const NodeMessage&)>& match,
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The first recorded message of `type` (about `task_id` when given).
  std::optional<NodeMessage> wait_for_message(
      std::string_view type, const std::optional<std::string>& task_id = std::nullopt,
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The task once it has taken `status` at some point (it may have moved on since).
  std::optional<TaskRecord> wait_for_task(
      const std::string& task_id, TaskStatus status,
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  struct Core;

 private:
  void start_server();

  Executor ex_;
  std::shared_ptr<Core> core_;
  std::uint16_t port_ = 0;
  mutable std::mutex server_mutex_;
  std::unique_ptr<TestServer> server_;  // guarded by server_mutex_
  // Servers of earlier lives, stopped; kept so that references from server() stay valid.
  std::vector<std::unique_ptr<TestServer>> stopped_servers_;  // guarded by server_mutex_
};

// "abcd***": the first 4 characters of a secret, for logs.
std::string mask_secret(std::string_view secret);

}  // namespace zv::devnet
