#pragma once

// Internal to the development backend: the state behind FakeBackend and the handlers of the
// server's callbacks. One mutex guards the whole state, because a single event often spans
// several parts of it (a node's message moves a task and offers it to another connection, a
// registration checks an account and re-keys a node); each part below owns one idea and its
// helpers, and every helper expects that mutex held.
//
// The handlers are defined by endpoint group: fake_backend_rest.cpp (routing, health, scripted
// answers), fake_backend_accounts.cpp (operator sign-in, node registration),
// fake_backend_node_ws.cpp (the node WebSocket), fake_backend_tasks.cpp (the task lifecycle and
// dispatch), fake_backend_task_api.cpp (the task endpoints).

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/src/fake_backend.h"

namespace zv::devnet {

namespace backend_detail {

inline constexpr std::string_view kNodePath = "/api/v1/ws/node";
inline constexpr std::string_view kServiceName = "zv-devnet development backend";

// The REST API's answers: {"success": true, "data": ...} or
// {"success": false, "error": {"message": ...}}; json_reply for the devnet's own endpoints.
Reply json_reply(unsigned status, const json& body);
Reply failure(unsigned status, const std::string& message);
Reply success(unsigned status, json data);

// The token of an "Authorization: Bearer ..." header as sent (the scheme in any case).
std::optional<std::string> bearer_of(const ServerRequest& req);

}  // namespace backend_detail

struct FakeBackend::Core : std::enable_shared_from_this<FakeBackend::Core> {
  explicit Core(Options o) : options(std::move(o)) {}

  // Log lines gathered under the lock and written after it is released.
  struct Logs {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
  };

  // Operator accounts and the tokens their sign-ins were given.
  struct Accounts {
    struct Account {
      std::string user_id;
      std::string email;
      std::string role;
      std::string salt;
      std::string hash;
    };
    // An account with its password salted and hashed, not yet stored. Slow by design: call
    // it without the lock.
    static Account make(const std::string& email, const std::string& password,
                        const std::string& role);
    // Stores `account` under the next user id (written into it), unless its address is taken.
    bool add(Account& account);
    // A new sign-in token for the account of `email`.
    std::string new_token(const std::string& email);

    std::map<std::string, Account> by_email;
    std::map<std::string, std::string> tokens;  // operator token -> e-mail address
    std::uint64_t next_user = 1;
  };

  // The registered nodes and the one current API key of each.
  struct Nodes {
    struct Node {
      NodeInfo info;
      std::optional<std::string> key;
    };
    // Creates the node if needed and gives it a new key; its previous key stops working.
    std::string new_key(const std::string& node_id);

    std::map<std::string, Node> by_id;
    std::map<std::string, std::string> keys;  // current API key -> node id
    std::uint64_t next_node = 1;
  };

  // Every task in submission order. The per-status counts and the set of tasks waiting for a
  // node are kept in step with the list, so that neither a dispatch nor a count walks it.
  struct Tasks {
    // Appends the order as a pending task under the next task id.
    TaskRecord& add(TaskOrder order);
    TaskRecord* find(const std::string& task_id);
    // `t` is an element of `list`.
    void set_status(TaskRecord& t, TaskStatus s);

    std::vector<TaskRecord> list;
    std::map<std::string, std::size_t> index;  // taskId -> position in `list`
    std::array<std::size_t, kTaskStatusCount> counts{};
    std::set<std::size_t> waiting;  // positions of pending and rejected tasks
    // wait_for_tasks: per status, the counts at which its waiters want to wake.
    std::array<std::multiset<std::size_t>, kTaskStatusCount> wake_at;
    std::condition_variable counts_reached;
    std::uint64_t next_task = 1;
  };

  // The node connections, open and ended, by WsPeer id, and how the next ones are answered.
  struct Connections {
    struct Conn {
      NodeConnection info;
      std::shared_ptr<WsPeer> peer;  // null once the connection ended
    };
    // The script for the connection being opened, counting it against script_connections'.
    std::optional<ConnectScript> take_script();

    std::map<std::uint64_t, Conn> by_id;
    std::optional<ConnectScript> script;
    std::size_t script_left = 0;
    std::uint64_t last_assignee = 0;  // connection id, for taking turns
  };

  struct HttpScript {
    Reply reply;
    std::size_t left = 0;
  };

  // Counts a change for the waiters, wakes them, then writes the log lines.
  void emit(Logs& logs);

  // --- REST (fake_backend_rest.cpp) ---
  Reply on_http(const ServerRequest& req);
  Reply route(const ServerRequest& req, Logs& logs);
  // --- operator accounts and node registration (fake_backend_accounts.cpp) ---
  Reply account(const ServerRequest& req, bool create, Logs& logs);
  Reply register_node(const ServerRequest& req, Logs& logs);
  // --- the task endpoints (fake_backend_task_api.cpp) ---
  Reply my_tasks(const ServerRequest& req);
  Reply task_stats();
  Reply list_tasks();
  Reply post_task(const ServerRequest& req);

  // --- the node WebSocket (fake_backend_node_ws.cpp) ---
  std::optional<unsigned> on_upgrade(const ServerRequest& req);
  void on_open(const std::shared_ptr<WsPeer>& peer);
  void on_close(const std::shared_ptr<WsPeer>& peer);
  void on_text(const std::shared_ptr<WsPeer>& peer, const std::string& text);
  // After the server stopped, whose sessions no longer report their end; `why` is logged first.
  void close_all(std::string why);
  void close_locked(Connections::Conn& c, Logs& logs);
  // Acts on one message of a confirmed connection; returns why it changed nothing, if so.
  std::string act_locked(Connections::Conn& conn, const std::string& type, const json& data,
                         Logs& logs);

  // --- tasks (fake_backend_tasks.cpp) ---
  std::string submit(TaskOrder order, Logs& logs);
  // Offers every waiting task to a node that can take it.
  void dispatch_locked(Logs& logs);
  // A task message ("task:accept", ...) of `node_id`; any other type changes nothing. Returns
  // why it changed nothing, if so.
  std::string task_message_locked(const std::string& node_id, const std::string& type,
                                  const json& data, Logs& logs);

  Options options;
  mutable std::mutex mutex;  // guards every member below
  mutable std::condition_variable changed;
  std::uint64_t version = 0;

  Accounts accounts;
  Nodes nodes;
  Tasks tasks;
  Connections conns;
  std::vector<NodeMessage> messages;
  std::vector<Registration> registrations;
  std::map<std::string, HttpScript> http_scripts;
};

}  // namespace zv::devnet
