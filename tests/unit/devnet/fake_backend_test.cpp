/*
 * Runs the fake backend in process and talks to it over real HTTP and WebSocket connections,
 * checking its accounts, registrations, connections, task dispatch, scripted answers and outages.
 * One runtime serves the backend, the HTTP client and the node clients, while the test body blocks
 * on their results. A typical path registers a node to get a key, connects with that key, consumes
 * "connected" and then exchanges envelopes. The test also reads the backend's records directly; as
 * messages arrive asynchronously, it often has to wait for a record before checking it.
 */
#include "devnet/src/fake_backend.h"

#include <gtest/gtest.h>

#include <future>
#include <type_traits>

#include "node/wire.h"
#include "platform/http_client.h"
#include "platform/timeout.h"
#include "platform/ws_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::ConnectScript;
using devnet::FakeBackend;
using devnet::Reply;
using devnet::TaskOrder;
using devnet::TaskStatus;

// One node's WebSocket. A connection belongs to the strand that opened it, so every call runs
// on this client's own strand.
class NodeClient {
 public:
  explicit NodeClient(Runtime& rt) : strand_(asio::make_strand(rt.executor())) {}
  // Takes the connection down on its strand and blocks until that is done. The runtime must still
  // be running then, so a client has to be destroyed before the Runtime it was built with.
  ~NodeClient() {
    if (conn_) run(finish());
  }

  // "" on success, else the error chain.
  std::string connect(const std::string& url) { return run(open(url)); }
  // Returns once the frame is sent, not once the backend has handled it. A test that depends on
  // the effect has to wait for an answer or for a backend record.
  void send_text(std::string text) { run(write(std::move(text))); }
  void send(std::string_view type, const json& data) { send_text(*encode_envelope(type, data)); }
  // The next frame or ending; kDropped with error "no frame in time" when nothing came.
  WsReceived receive(std::chrono::milliseconds limit = 5s) { return run(read(limit)); }
  // The next text frame as an envelope; fails the test when something else arrives.
  json receive_json() {
    WsReceived r = receive();
    EXPECT_EQ(r.kind, WsReceived::Kind::kText) << r.error << r.close_reason;
    // EXPECT records the failure and carries on, so this return is what keeps a Close or a drop
    // from being parsed as JSON.
    if (r.kind != WsReceived::Kind::kText) return nullptr;
    auto parsed = parse_json(r.data);
    EXPECT_TRUE(parsed.ok()) << r.data;
    return parsed ? parsed->value : json(nullptr);
  }

 private:
  // Starts the coroutine on the strand and blocks the calling thread until it ends; an exception
  // thrown inside is rethrown here by get(). It must not be called from the strand itself, which
  // would then wait for itself.
  template <class T>
  T run(Awaitable<T> aw) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // The completion handler of a void coroutine receives only the exception, and set_value() then
    // takes no argument, so the two cases need handlers of different shape.
    if constexpr (std::is_void_v<T>) {
      // The handler holds the promise by reference, so run() must not return before the handler
      // has fired. The get() at the end sees to that.
      asio::co_spawn(strand_, std::move(aw), [&promise](std::exception_ptr e) {
        if (e) {
          promise.set_exception(e);
        } else {
          promise.set_value();
        }
      });
    } else {
      asio::co_spawn(strand_, std::move(aw), [&promise](std::exception_ptr e, T value) {
        if (e) {
          promise.set_exception(e);
        } else {
          promise.set_value(std::move(value));
        }
      });
    }
    return future.get();
  }

  // Failure is returned as text and not thrown, so a test can compare it with "" or search it for
  // a status. conn_ is set only on success.
  Awaitable<std::string> open(std::string url) {
    auto c = co_await WsConnection::connect(std::move(url));
    if (!c) co_return c.error().chain();
    conn_ = std::move(*c);
    co_return std::string();
  }
  // Uses conn_ without a check, as read() does, so connect() must have succeeded before.
  Awaitable<void> write(std::string text) {
    auto sent = co_await conn_->send_text(std::move(text));
    EXPECT_TRUE(sent.ok()) << sent.error().chain();
  }
  Awaitable<WsReceived> read(std::chrono::milliseconds limit) {
    auto r = co_await with_timeout(conn_->receive(), limit);
    if (r) co_return std::move(*r);
    WsReceived none;
    // This text tells a timeout from a connection that really dropped.
    none.error = "no frame in time";
    co_return none;
  }
  // A coroutine only so that run() can put both steps on the strand that owns the connection.
  Awaitable<void> finish() {
    conn_->abort();
    conn_.reset();
    co_return;
  }

  asio::strand<Executor> strand_;
  std::unique_ptr<WsConnection> conn_;
};

class FakeBackendTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, because the backend and the HTTP client below use its
  // executor.
  Runtime rt;
  FakeBackend backend{rt.executor(), options()};
  HttpClient http{rt.executor()};

  // Turns on the /devnet/tasks route, which answers 404 on a backend built with default options.
  static FakeBackend::Options options() {
    FakeBackend::Options o;
    o.task_api = true;
    return o;
  }

  // Sends one request and blocks for the answer. Only a transport failure fails the test here; a
  // status such as 404 is returned for the caller to compare.
  HttpResponse call(const std::string& method, const std::string& target,
                    std::optional<std::string> body = std::nullopt,
                    std::vector<HttpHeader> headers = {}) {
    HttpRequest req(method, backend.base_url() + target);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = rt.block_on(http.send(std::move(req)));
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r ? *r : HttpResponse();
  }
  // Text that is not JSON becomes a JSON string. Looking up a member by name in it throws, which
  // fails the test.
  static json body_of(const HttpResponse& r) {
    auto parsed = parse_json(r.body);
    return parsed ? parsed->value : json("<not JSON>");
  }
  // An empty id is sent as null, which leaves the choice of a name to the backend.
  static json registration_body(const std::string& node_id) {
    return json{{"nodeId", node_id.empty() ? json(nullptr) : json(node_id)},
                {"name", "Node " + node_id},
                {"specs", {{"cpu", "x86"}, {"memory", 16.0}}},
                {"capabilities", {"chat", "completion"}},
                {"supportedModels", {"llama3.2"}},
                {"version", "0.1.0"}};
  }
  // The `data` of a successful registration.
  json register_node(const std::string& node_id, const std::string& bearer = "") {
    std::vector<HttpHeader> headers;
    // Without a bearer the header is left out and not sent empty, so the backend records the
    // bearer as absent.
    if (!bearer.empty()) headers.push_back({"Authorization", "Bearer " + bearer});
    auto r = call("POST", "/api/v1/nodes/register", registration_body(node_id).dump(), headers);
    EXPECT_EQ(r.status, 201u) << r.body;
    return body_of(r)["data"];
  }
  // A node registered and connected, with "connected" consumed.
  std::string connect_node(NodeClient& node, const std::string& node_id) {
    // Registering issues a new key and revokes the node's previous one, so a second call for the
    // same id makes the first key useless.
    const std::string key = register_node(node_id)["apiKey"];
    EXPECT_EQ(node.connect(backend.node_ws_url(key)), "");
    // Consumed here so that the next frame a test reads is the one it is interested in, such as a
    // waiting task.
    EXPECT_EQ(node.receive_json()["type"], "connected");
    return key;
  }
  json my_tasks(const std::string& key, const std::string& query = "?limit=20") {
    auto r = call("GET", "/api/v1/nodes/me/tasks" + query, std::nullopt, {{"x-api-key", key}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return body_of(r)["data"];
  }
};

TEST_F(FakeBackendTest, AccountsSignInAndRefuseWithAMessage) {
  // The steps share one backend and depend on their order. The first login fails because there is
  // no account yet, and the same login succeeds after the registration. The 409 attempt with
  // another password must change nothing: "pw1" still signs in afterwards.
  const struct {
    const char* path;
    std::string body;
    unsigned status;
    const char* error;  // nullptr: success with a token
  } steps[] = {
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":"pw1"})", 401,
       "Invalid email or password"},
      {"/api/v1/auth/register", R"({"email":"a@b.c","password":"pw1"})", 201, nullptr},
      {"/api/v1/auth/register", R"({"email":"a@b.c","password":"other"})", 409,
       "Email already registered"},
      {"/api/v1/auth/register", R"({"email":"nobody","password":"pw"})", 400,
       "A valid email address is required"},
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":"pw2"})", 401,
       "Invalid email or password"},
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":"pw1"})", 200, nullptr},
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":12345})", 400,
       "email and password are required"},
      {"/api/v1/auth/login", "not json", 400, "email and password are required"},
  };
  for (const auto& s : steps) {
    auto r = call("POST", s.path, s.body);
    json b = body_of(r);
    EXPECT_EQ(r.status, s.status) << s.path << " " << s.body;
    if (s.error == nullptr) {
      EXPECT_EQ(b["success"], true) << r.body;
      EXPECT_TRUE(b["data"]["token"].is_string()) << r.body;
      EXPECT_EQ(b["data"]["user"]["email"], "a@b.c");
      EXPECT_EQ(b["data"]["user"]["role"], "operator");
    } else {
      EXPECT_EQ(b["success"], false) << r.body;
      EXPECT_EQ(b["error"]["message"], s.error) << s.body;
      // A refusal never repeats what was sent: it may hold the password.
      EXPECT_EQ(r.body.find("12345"), std::string::npos);
    }
  }
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200u);
  // An unknown path and a known path with the wrong method are told apart: 404 against 405.
  EXPECT_EQ(call("GET", "/api/v1/nowhere").status, 404u);
  EXPECT_EQ(call("GET", "/api/v1/auth/login").status, 405u);
}

TEST_F(FakeBackendTest, RegistrationIssuesAFreshKeyEachTimeAndRevokesTheOldOne) {
  ASSERT_TRUE(backend.add_account("op@x.io", "secret"));
  const std::string token = body_of(call(
      "POST", "/api/v1/auth/login", R"({"email":"op@x.io","password":"secret"})"))["data"]["token"];

  json first = register_node("node-a");
  EXPECT_EQ(first["nodeId"], "node-a");
  // Registered without a token, the node has no owner. It gets a claim code with an expiry in the
  // future instead of a user id.
  EXPECT_FALSE(first.contains("userId"));
  ASSERT_TRUE(first["claimCode"].is_string());
  auto expires = parse_rfc3339(first["claimCodeExpiresAt"].get<std::string>());
  ASSERT_TRUE(expires.ok());
  EXPECT_GT(*expires, utc_now());

  // The token from the login makes user-1 the owner, and the same node id gets a different key.
  json second = register_node("node-a", token);
  EXPECT_EQ(second["nodeId"], "node-a");
  EXPECT_EQ(second["userId"], "user-1");
  EXPECT_NE(second["apiKey"], first["apiKey"]);
  EXPECT_EQ(backend.current_key("node-a"), second["apiKey"].get<std::string>());

  // The replaced key no longer opens anything.
  auto r = call("GET", "/api/v1/nodes/me/tasks?limit=20", std::nullopt,
                {{"x-api-key", first["apiKey"].get<std::string>()}});
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(body_of(r)["error"]["message"], "Invalid API key");

  // Once owned, the node is re-keyed only for its owner.
  auto stolen = call("POST", "/api/v1/nodes/register", registration_body("node-a").dump());
  // The refusal must also leave the key alone: the owner's key is still the current one
  // afterwards.
  EXPECT_EQ(stolen.status, 403u);
  EXPECT_EQ(backend.current_key("node-a"), second["apiKey"].get<std::string>());

  // Without an id the backend names the node.
  json fresh = register_node("");
  EXPECT_EQ(fresh["nodeId"], "node-1");

  auto regs = backend.registrations();
  // Refused attempts are recorded too. The ownerless, the owned, the refused and the unnamed
  // registration make four, in the order they were sent.
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_FALSE(regs[0].bearer.has_value());
  EXPECT_EQ(regs[1].bearer, token);
  EXPECT_TRUE(regs[1].bearer_valid);
  EXPECT_EQ(regs[2].status, 403u);
  EXPECT_EQ(regs[3].node_id, "node-1");
}

TEST_F(FakeBackendTest, RegistrationBodiesAreChecked) {
  // `fragment` is only a part of the expected message, mostly the name of the offending member, so
  // the wording around it is free. The last row shows that a repeated member is refused; neither
  // of the two values wins.
  const struct {
    std::string body;
    const char* fragment;
  } cases[] = {
      {"not json", "JSON object"},
      {"[1,2]", "expected an object"},
      {R"({"nodeId":"n"})", "name"},
      {R"({"name":"n","nodeId":5})", "nodeId"},
      {R"({"name":"n","capabilities":"chat"})", "capabilities"},
      {R"({"name":"n","specs":[]})", "specs"},
      {R"({"name":"a","name":"b"})", "more than once"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/nodes/register", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    const std::string message = body_of(r)["error"]["message"].get<std::string>();
    EXPECT_NE(message.find(c.fragment), std::string::npos) << c.body << " -> " << message;
  }
  // A refused body must not leave a node behind.
  EXPECT_TRUE(backend.nodes().empty());
}

TEST_F(FakeBackendTest, ConnectionsAreAnsweredByKeyOrByScript) {
  const std::string key = register_node("node-k")["apiKey"];
  const std::string old_key = register_node("node-old")["apiKey"];
  // This key was issued once, unlike "nope" in the table below, yet both must end with the same
  // code and reason.
  backend.revoke_key(old_key);

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string key;
    WsReceived::Kind kind;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  // The rows run in order on one backend. "refused once" arms a single refusal, and "refusal used
  // up" connects with the same key to show that it is spent. `setup` runs just before the
  // connection it is meant for.
  const Case cases[] = {
      {"known key", [] {}, key, WsReceived::Kind::kText, std::nullopt, ""},
      {"unknown key", [] {}, "nope", WsReceived::Kind::kClosed, 4001, "Invalid API key"},
      {"revoked key", [] {}, old_key, WsReceived::Kind::kClosed, 4001, "Invalid API key"},
      {"refused once", [&] { backend.refuse_keys(1); }, key, WsReceived::Kind::kClosed, 4002,
       "API key rejected"},
      {"refusal used up", [] {}, key, WsReceived::Kind::kText, std::nullopt, ""},
      {"closed at once",
       [&] {
         ConnectScript s(ConnectScript::Action::kClose);
         s.close_reason = "bye";
         backend.script_connections(s, 1);
       },
       key, WsReceived::Kind::kClosed, 1000, "bye"},
      {"dropped at once",
       [&] { backend.script_connections(ConnectScript(ConnectScript::Action::kDrop), 1); }, key,
       WsReceived::Kind::kDropped, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    c.setup();
    NodeClient node(rt);
    // The upgrade succeeds in every row, even for a bad key. The backend's verdict comes
    // afterwards, as a first frame, a Close or a drop.
    ASSERT_EQ(node.connect(backend.node_ws_url(c.key)), "") << c.name;
    WsReceived r = node.receive();
    ASSERT_EQ(r.kind, c.kind) << c.name << ": " << r.error;
    EXPECT_EQ(r.close_code, c.code) << c.name;
    EXPECT_EQ(r.close_reason, c.reason) << c.name;
    if (r.kind == WsReceived::Kind::kText) {
      json env = parse_json(r.data)->value;
      EXPECT_EQ(env["type"], "connected") << c.name;
      EXPECT_EQ(env["data"]["nodeId"], "node-k");
      EXPECT_TRUE(parse_rfc3339(env["timestamp"].get<std::string>()).ok());
      EXPECT_EQ(r.data, *dump_compact(env)) << "compact, members sorted";
    }
  }

  // A refused upgrade is an HTTP answer, not a WebSocket ending.
  ConnectScript refuse(ConnectScript::Action::kRefuseUpgrade);
  refuse.http_status = 503;
  backend.script_connections(refuse, 1);
  NodeClient refused(rt);
  // Here connect() itself fails, and its error text has to name the scripted status.
  EXPECT_NE(refused.connect(backend.node_ws_url(key)).find("503"), std::string::npos);

  // A connection never confirmed hears nothing until the test speaks to it.
  backend.script_connections(ConnectScript(ConnectScript::Action::kNeverConfirm));
  NodeClient silent(rt);
  ASSERT_EQ(silent.connect(backend.node_ws_url(key)), "");
  silent.send("node:heartbeat", json::object());
  // Once the heartbeat is recorded, the backend has read it. Only then is the probe sent, so the
  // probe arriving first shows that no "connected" and no acknowledgement went out before it.
  ASSERT_TRUE(backend.wait_for_message("node:heartbeat").has_value());
  backend.send_raw("probe");
  WsReceived first = silent.receive();
  EXPECT_EQ(first.data, "probe");
  EXPECT_EQ(backend.messages_of("node:heartbeat").back().problem, "connection not confirmed");
  backend.clear_connection_script();

  auto conns = backend.connections();
  // The two are the rows "known key" and "refusal used up". Connections that were refused, closed,
  // dropped or left silent are not counted as confirmed.
  EXPECT_EQ(std::count_if(conns.begin(), conns.end(), [](auto& c) { return c.confirmed; }), 2);
}

TEST_F(FakeBackendTest, HeartbeatsAreAcknowledgedAndRecorded) {
  NodeClient node(rt);
  connect_node(node, "node-h");
  HeartbeatPayload beat;
  beat.cpu_percent = 12.5;
  beat.tasks_completed = 3;
  beat.tasks_failed = 1;
  node.send("node:heartbeat", encode_heartbeat(beat));
  json ack = node.receive_json();
  EXPECT_EQ(ack["type"], "node:heartbeat:ack");
  EXPECT_TRUE(ack.contains("timestamp"));

  auto m = backend.wait_for_message("node:heartbeat");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->node_id, "node-h");
  // The record keeps the member names of the wire, so the tasks_completed of 3 set above is read
  // back as tasksCompleted.
  EXPECT_EQ(m->data["tasksCompleted"], 3);
  EXPECT_TRUE(parse_rfc3339(m->timestamp).ok()) << m->timestamp;
  EXPECT_EQ(m->problem, "");
  auto info = backend.node("node-h");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->heartbeats, 1u);
  EXPECT_EQ(info->last_heartbeat["cpuPercent"], 12.5);
}

TEST_F(FakeBackendTest, ATaskRunsFromAssignmentToTheNodesTaskList) {
  NodeClient node(rt);
  const std::string key = connect_node(node, "node-t");

  TaskOrder chat;
  chat.task_type = "chat";
  chat.model_name = "llama3.2:1b";
  chat.request_data = json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  chat.priority = 7;
  const std::string id = backend.submit_task(chat);

  json assign = node.receive_json();
  ASSERT_EQ(assign["type"], "task:assign");
  // Goes through the wire decoders and not only through member lookups, so the assignment has to
  // be complete enough for them to accept it.
  auto inbound = decode_inbound(assign.dump());
  auto task = decode_task_data(*inbound);
  ASSERT_TRUE(task.ok()) << task.error().chain();
  EXPECT_EQ(task->task_id, id);
  EXPECT_EQ(task->task_type, "chat");
  EXPECT_EQ(task->model_name, "llama3.2:1b");
  EXPECT_EQ(task->request_data, chat.request_data);
  EXPECT_EQ(task->priority, 7);
  EXPECT_TRUE(assign["data"].contains("createdAt"));
  EXPECT_EQ(backend.task(id)->status, TaskStatus::kAssigned);

  // The last progress message follows the completion. It must still raise the progress to 100 but
  // leave the task completed, as the task list further down confirms.
  for (const TaskMessage& m :
       {TaskMessage::accept(id), TaskMessage::progress_of(id, 10),
        TaskMessage::complete(id, 812, "hello", 12, 30), TaskMessage::progress_of(id, 100)}) {
    node.send_text(*encode_task_message(m));
  }
  auto done = backend.wait_for_task(id, TaskStatus::kCompleted);
  ASSERT_TRUE(done.has_value());
  // Each status is entered once: submitting gives pending and assigned, then the accept, the
  // progress of 10 and the completion add one each.
  EXPECT_EQ(done->history, (std::vector<TaskStatus>{TaskStatus::kPending, TaskStatus::kAssigned,
                                                    TaskStatus::kAccepted, TaskStatus::kProcessing,
                                                    TaskStatus::kCompleted}));
  // The wait for kCompleted can end before the progress message behind it has been handled, so the
  // task is read afresh until it shows 100.
  ASSERT_TRUE(backend.wait_until([&] { return backend.task(id)->progress == 100u; }));
  EXPECT_EQ(done->processing_time_ms, 812u);
  EXPECT_EQ(done->response, "hello");
  EXPECT_EQ(done->reward_micro, 14'200u);  // 0.01 + 42 tokens x 0.0001

  // A second task fails: no reward, the error kept.
  const std::string failing = backend.submit_task();
  ASSERT_EQ(node.receive_json()["data"]["taskId"], failing);
  node.send_text(*encode_task_message(TaskMessage::fail(failing, 5, "engine: boom")));
  ASSERT_TRUE(backend.wait_for_task(failing, TaskStatus::kFailed).has_value());

  json data = my_tasks(key);
  ASSERT_EQ(data["tasks"].size(), 2u);
  const json& newest = data["tasks"][0];
  const json& oldest = data["tasks"][1];
  EXPECT_EQ(newest["id"], failing);
  EXPECT_EQ(newest["status"], "failed");
  EXPECT_EQ(newest["error"], "engine: boom");
  EXPECT_EQ(newest["rewardAmount"], 0.0);
  EXPECT_EQ(oldest["taskId"], id);
  EXPECT_EQ(oldest["status"], "completed");
  EXPECT_EQ(oldest["processingTimeMs"], 812);
  // The same reward as a whole amount: 14,200 / 1,000,000 = 0.0142.
  EXPECT_EQ(oldest["rewardAmount"], 0.0142);
  EXPECT_EQ(oldest["tokens"], (json{{"input", 12}, {"output", 30}}));
  EXPECT_TRUE(parse_rfc3339(oldest["completedAt"].get<std::string>()).ok());
  // The failed task is counted but adds nothing to the total, which equals the reward of the
  // completed one.
  EXPECT_EQ(data["stats"]["totalReward"], 0.0142);
  EXPECT_EQ(data["stats"]["completedTasks"], 1);
  EXPECT_EQ(data["stats"]["failedTasks"], 1);
  EXPECT_EQ(my_tasks(key, "?limit=1")["tasks"].size(), 1u);
  EXPECT_EQ(
      call("GET", "/api/v1/nodes/me/tasks?limit=x", std::nullopt, {{"x-api-key", key}}).status,
      400u);
  EXPECT_EQ(call("GET", "/api/v1/nodes/me/tasks?limit=20").status, 401u);
}

TEST_F(FakeBackendTest, TasksGoToNodesInTurnAndARefusedTaskMovesOn) {
  const std::string waiting = backend.submit_task();  // no node yet
  EXPECT_EQ(backend.task(waiting)->status, TaskStatus::kPending);

  NodeClient a(rt);
  connect_node(a, "node-a");
  ASSERT_EQ(a.receive_json()["data"]["taskId"], waiting);  // offered after "connected"
  NodeClient b(rt);
  connect_node(b, "node-b");

  // node-a took the waiting task, so the next turn is node-b's: t1 goes to node-b and t2 to
  // node-a.
  const std::string t1 = backend.submit_task();
  const std::string t2 = backend.submit_task();
  EXPECT_EQ(b.receive_json()["data"]["taskId"], t1);
  EXPECT_EQ(a.receive_json()["data"]["taskId"], t2);

  // node-a refuses: the task goes to node-b, never back to node-a.
  a.send_text(*encode_task_message(TaskMessage::reject(t2)));
  // node-b has not finished t1, so an open task does not keep a node from being offered another.
  EXPECT_EQ(b.receive_json()["data"]["taskId"], t2);
  auto moved = backend.task(t2);
  EXPECT_EQ(moved->node_id, "node-b");
  EXPECT_EQ(moved->refused_by, std::vector<std::string>{"node-a"});
  // The rejection stays on record although the task has since been offered to another node.
  EXPECT_TRUE(moved->reached(TaskStatus::kRejected));

  // A task for one node skips the other's turn.
  TaskOrder for_b;
  for_b.node_id = "node-b";
  const std::string t3 = backend.submit_task(for_b);
  EXPECT_EQ(b.receive_json()["data"]["taskId"], t3);
  EXPECT_EQ(backend.task(t3)->node_id, "node-b");
}

TEST_F(FakeBackendTest, WaitingTasksGoOutByPriorityAndAreCountedByStatus) {
  TaskOrder low;
  low.priority = 1;
  TaskOrder high;
  high.priority = 5;
  // Three tasks wait because no node is connected. They must go out as second, first, third:
  // priority 5 goes ahead, and the two of priority 1 keep the order in which they were submitted.
  const std::string first = backend.submit_task(low);
  const std::string second = backend.submit_task(high);
  const std::string third = backend.submit_task(low);
  EXPECT_EQ(backend.count_tasks(TaskStatus::kPending), 3u);
  // Two waiters on the same status, each woken at its own count.
  auto one = std::async(std::launch::async,
                        [&] { return backend.wait_for_tasks(TaskStatus::kAssigned, 1); });
  // std::launch::async gives each wait a thread of its own. A deferred one would start only at
  // get(), after the tasks had been assigned, and would not test the waking.
  auto all = std::async(std::launch::async,
                        [&] { return backend.wait_for_tasks(TaskStatus::kAssigned, 3); });
  NodeClient a(rt);
  connect_node(a, "node-a");
  EXPECT_EQ(a.receive_json()["data"]["taskId"], second);
  EXPECT_EQ(a.receive_json()["data"]["taskId"], first);
  EXPECT_EQ(a.receive_json()["data"]["taskId"], third);
  EXPECT_TRUE(one.get());
  EXPECT_TRUE(all.get());
  EXPECT_EQ(backend.count_tasks(TaskStatus::kPending), 0u);
  EXPECT_EQ(body_of(call("GET", "/devnet/stats")),
            (json{{"total", 3}, {"byStatus", {{"assigned", 3}}}}));
  // A count that is not reached gives false at the limit. The limit is short because the test has
  // to sit it out.
  EXPECT_FALSE(backend.wait_for_tasks(TaskStatus::kCompleted, 1, std::chrono::milliseconds(50)));
}

TEST_F(FakeBackendTest, NodeMessagesThatChangeNothingAreRecordedWithTheReason) {
  NodeClient a(rt);
  connect_node(a, "node-a");
  NodeClient b(rt);
  connect_node(b, "node-b");
  TaskOrder for_a;
  for_a.node_id = "node-a";
  const std::string id = backend.submit_task(for_a);
  ASSERT_EQ(a.receive_json()["type"], "task:assign");

  // `problem` is a part of the recorded reason. The first three rows fail at different points: the
  // text is not JSON, a member is missing, the id is unknown. The row from node-b is a well-formed
  // completion, refused only because the task belongs to node-a. The last two have a negative
  // token count and no processing time.
  const struct {
    NodeClient* from;
    std::string text;
    const char* problem;
  } cases[] = {
      {&a, "not json {", "not JSON"},
      {&a, *encode_envelope("task:accept", json::object()), "missing member"},
      {&a, *encode_task_message(TaskMessage::accept("task-999")), "unknown task"},
      {&b, *encode_task_message(TaskMessage::complete(id, 1, "x", 1, 1)),
       "task not assigned to this node"},
      {&a,
       *encode_envelope("task:complete",
                        json{{"taskId", id},
                             {"processingTimeMs", 3},
                             {"result", {{"response", "x"}, {"tokens", {{"input", -1}}}}}}),
       "input"},
      {&a, *encode_envelope("task:fail", json{{"taskId", id}, {"error", "e"}}), "processingTimeMs"},
  };
  for (const auto& c : cases) {
    // The number of messages before sending is also the index of the next one, because nothing
    // else sends during the loop.
    const std::size_t before = backend.messages().size();
    c.from->send_text(c.text);
    ASSERT_TRUE(backend.wait_until([&] { return backend.messages().size() > before; }));
    const auto m = backend.messages()[before];
    EXPECT_EQ(m.text, c.text);
    EXPECT_NE(m.problem.find(c.problem), std::string::npos) << c.text << " -> " << m.problem;
  }
  // Still assigned after all the rows, so the failure sent next is the first message that moves
  // the task.
  EXPECT_EQ(backend.task(id)->status, TaskStatus::kAssigned);

  // A final task stays final.
  a.send_text(*encode_task_message(TaskMessage::fail(id, 2, "gave up")));
  ASSERT_TRUE(backend.wait_for_task(id, TaskStatus::kFailed).has_value());
  a.send_text(*encode_task_message(TaskMessage::complete(id, 3, "late", 1, 1)));
  // The type alone would not do, because the rows above already left task:complete messages in the
  // record. The word "late" picks out this one.
  auto late = backend.wait_for_message([](const devnet::NodeMessage& m) {
    return m.type == "task:complete" && m.text.find("late") != std::string::npos;
  });
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->problem, "task already failed");
  // The late completion carried tokens, but a failed task earns nothing.
  EXPECT_EQ(backend.task(id)->reward_micro, 0u);
}

TEST_F(FakeBackendTest, ScriptedAnswersAndActionsOnLiveConnections) {
  // A scripted reply takes the place of the route's own answer, so this registration gets 403
  // although its body is well formed.
  backend.script_http("/api/v1/nodes/register",
                      Reply::json(403, R"({"error":{"message":"forbidden"}})"));
  backend.script_http("/api/v1/health", Reply(500, "<html>oops</html>"), 2);
  auto refused = call("POST", "/api/v1/nodes/register", registration_body("n1").dump(),
                      {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(body_of(refused)["error"]["message"], "forbidden");
  EXPECT_EQ(call("GET", "/api/v1/health").body, "<html>oops</html>");
  EXPECT_EQ(call("GET", "/api/v1/health").status, 500u);
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200u);  // the script is used up
  auto regs = backend.registrations();
  // The attempt is recorded although a script answered it, with the scripted status and the bearer
  // as sent. That bearer is not valid, since no login issued it.
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].status, 403u);
  EXPECT_EQ(regs[0].bearer, "tok");
  EXPECT_FALSE(regs[0].bearer_valid);

  NodeClient a(rt);
  // The one scripted 403 was used up above, so this registration reaches the backend's own answer.
  connect_node(a, "n1");
  NodeClient b(rt);
  connect_node(b, "n2");
  // The result is the number of connections the message went to: one when a node is named, two for
  // the raw text sent to both.
  EXPECT_EQ(backend.send_message("node:claimed", json{{"by", "op"}}, std::string("n2")), 1u);
  json claimed = b.receive_json();
  EXPECT_EQ(claimed["type"], "node:claimed");
  EXPECT_EQ(backend.send_raw("raw text"), 2u);
  EXPECT_EQ(a.receive().data, "raw text");
  EXPECT_EQ(b.receive().data, "raw text");

  backend.close_connections(1000, "bye");
  for (NodeClient* n : {&a, &b}) {
    WsReceived end = n->receive();
    EXPECT_EQ(end.kind, WsReceived::Kind::kClosed);
    EXPECT_EQ(end.close_code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(end.close_reason, "bye");
  }
  // A node can see the Close frame before the backend has finished with the connection, so the
  // count is waited for.
  ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 0; }));

  NodeClient c(rt);
  // n1 has no owner, so it can be registered again without a token and gets a new key.
  connect_node(c, "n1");
  backend.drop_connections();
  EXPECT_EQ(c.receive().kind, WsReceived::Kind::kDropped);
}

// An outage ends every connection without a Close frame and refuses new ones; after it the
// backend answers on the same port and knows its nodes, keys and tasks.
TEST_F(FakeBackendTest, AnOutageDropsConnectionsAndTheBackendComesBackWithItsRecords) {
  NodeClient node(rt);
  const std::string key = connect_node(node, "n1");
  const std::string before = backend.submit_task();
  ASSERT_TRUE(backend.wait_for_task(before, TaskStatus::kAssigned));
  // Read off the socket now, so that the next thing this client receives is the end of the
  // connection.
  EXPECT_EQ(node.receive_json()["type"], "task:assign");
  const auto port = backend.port();

  backend.go_down();
  const WsReceived ended = node.receive();
  EXPECT_EQ(ended.kind, WsReceived::Kind::kDropped) << ended.close_reason;
  // Checked without a wait, unlike after close_connections: by now the backend's records must
  // already show the connection as ended.
  EXPECT_EQ(backend.open_connection_count(), 0u);
  const auto conns = backend.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0].open);
  EXPECT_TRUE(conns[0].closed_at.has_value());
  NodeClient refused(rt);
  EXPECT_NE(refused.connect(backend.node_ws_url(key)), "");
  const std::string during = backend.submit_task();  // waits for a node

  backend.come_up();
  // Clients go on using the address they were given, so the backend has to return on the same
  // port.
  EXPECT_EQ(backend.port(), port);
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200u);
  NodeClient again(rt);
  // Connects with the old key and no new registration, which shows that keys outlast the outage.
  EXPECT_EQ(again.connect(backend.node_ws_url(key)), "");
  EXPECT_EQ(again.receive_json()["type"], "connected");
  // Only the task submitted during the outage is offered. The earlier one was assigned already and
  // stays with the lost connection instead of going out again.
  const json offered = again.receive_json();
  EXPECT_EQ(offered["type"], "task:assign");
  EXPECT_EQ(offered["data"]["taskId"], during);
  const auto task = backend.task(during);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->connection, backend.connections().back().connection);
  EXPECT_EQ(backend.task(before)->status, TaskStatus::kAssigned);  // its connection is gone
}

TEST_F(FakeBackendTest, TasksCanBeSubmittedAndListedOverHttp) {
  auto posted = call("POST", "/devnet/tasks",
                     R"({"taskType":"embedding","modelName":"nomic","requestData":{"input":"x"},)"
                     R"("priority":3})");
  ASSERT_EQ(posted.status, 201u) << posted.body;
  const std::string id = body_of(posted)["taskId"];
  // Two bodies lack a required member and the third has a priority outside the accepted range. The
  // answer must name the member concerned.
  const struct {
    std::string body;
    const char* fragment;
  } bad[] = {
      {R"({"modelName":"m","requestData":{}})", "taskType"},
      {R"({"taskType":"chat","modelName":"m"})", "requestData"},
      {R"({"taskType":"chat","modelName":"m","requestData":{},"priority":256})", "priority"},
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/devnet/tasks", b.body);
    EXPECT_EQ(r.status, 400u) << b.body;
    EXPECT_NE(r.body.find(b.fragment), std::string::npos) << r.body;
  }
  json list = body_of(call("GET", "/devnet/tasks"))["tasks"];
  // One entry means that the refused bodies created no task. It is pending because no node is
  // connected.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["taskId"], id);
  EXPECT_EQ(list[0]["taskType"], "embedding");
  EXPECT_EQ(list[0]["priority"], 3);
  EXPECT_EQ(list[0]["status"], "pending");

  // Built with default options, so the task route does not exist on this one.
  FakeBackend plain(rt.executor());
  HttpRequest req("GET", plain.base_url() + "/devnet/tasks");
  EXPECT_EQ(rt.block_on(http.send(req))->status, 404u);
}

TEST_F(FakeBackendTest, LogLinesNeverHoldAKey) {
  // The log may still be called from the runtime's threads after this test's body has
  // returned (a connection closing late), so what it writes to outlives the body.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Log>();
  FakeBackend::Options o;
  // The lambda captures the shared_ptr by value, so the record lives as long as any copy of the
  // function. The mutex is needed because lines can come from the runtime's threads.
  o.log = [log](const std::string& line) {
    std::lock_guard lock(log->mutex);
    log->lines.push_back(line);
  };
  // A second backend, because the fixture's own is built without a log function.
  FakeBackend logged(rt.executor(), o);
  HttpRequest req("POST", logged.base_url() + "/api/v1/nodes/register");
  req.body = registration_body("node-l").dump();
  auto r = rt.block_on(http.send(req));
  ASSERT_TRUE(r.ok());
  const std::string key = body_of(*r)["data"]["apiKey"];
  NodeClient node(rt);
  ASSERT_EQ(node.connect(logged.node_ws_url(key)), "");
  ASSERT_EQ(node.receive_json()["type"], "connected");
  logged.revoke_key(key);

  // Held to the end of the checks, since a late line could otherwise be appended while the loop
  // walks the vector.
  std::lock_guard lock(log->mutex);
  // At least one line is expected for each of the three events that concern the key: registration,
  // connection and revocation.
  ASSERT_GE(log->lines.size(), 3u);
  bool masked = false;
  for (const auto& line : log->lines) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    // Even the first eight characters count as a leak. The allowed form is the first four followed
    // by ***, and at least one line must contain it, so the test cannot pass just because the log
    // leaves keys out.
    EXPECT_EQ(line.find(key.substr(0, 8)), std::string::npos) << line;
    masked = masked || line.find(key.substr(0, 4) + "***") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

}  // namespace
}  // namespace zv
