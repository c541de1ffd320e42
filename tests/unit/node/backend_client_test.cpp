#include "node/backend_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "devnet/src/test_server.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::Reply;
using devnet::ServerRequest;
using devnet::TestServer;

Reply scripted(const ServerRequest& r) {
  if (r.path == "/api/v1/health") return Reply(204, "");
  if (r.path == "/api/v1/auth/login") {
    return Reply::json(401, R"({"error":{"message":"Invalid credentials"}})");
  }
  if (r.path == "/html") return Reply(200, "<html>not json</html>");
  if (r.path == "/cut") {
    Reply x(200, R"({"data":{"nodeId":)");
    x.declared_length = 200;
    x.end_abruptly = true;
    return x;
  }
  if (r.path == "/silent") {
    Reply x;
    x.never_answer = true;
    return x;
  }
  return Reply::json(201, r.body.empty() ? "null" : r.body);
}

class BackendClientTest : public ::testing::Test {
 protected:
  Runtime rt;
  TestServer server{rt.executor(), scripted};
};

TEST_F(BackendClientTest, AnswersOfAnyStatusComeBackWithTheirParsedBody) {
  BackendClient client(rt.executor(), server.base_url() + "//");
  const struct {
    const char* method;
    const char* path;
    unsigned status;
    bool ok;
    json body;
  } cases[] = {
      {"GET", "/api/v1/health", 204, true, nullptr},
      {"POST", "/api/v1/auth/login", 401, false,
       json{{"error", {{"message", "Invalid credentials"}}}}},
      {"GET", "/html", 200, true, nullptr},
      {"GET", "/cut", 200, true, nullptr},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(client.request(c.method, c.path, std::nullopt, std::nullopt));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().chain();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->ok, c.ok) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    // A null body says why (an empty one is no JSON either).
    EXPECT_EQ(r->unreadable.has_value(), c.body.is_null()) << c.path;
  }
  // Exactly one slash between the base and the path, however the base was written.
  EXPECT_EQ(server.requests().front().target, "/api/v1/health");
}

// Each endpoint's request as the backend receives it, to the byte: method, target, every
// header and the body. The backend and the window depend on these exact requests.
TEST_F(BackendClientTest, EachEndpointSendsItsOwnRequestAndNothingOfItsOwn) {
  BackendClient client(rt.executor(), server.base_url());
  AgentConfig config;
  config.node_id = "node-1";
  config.node_name = "Node-x";
  config.capabilities = {"chat"};
  config.supported_models = {"qwen2.5"};
  config.operator_jwt = "jwt-1";
  AgentConfig anonymous = config;
  anonymous.operator_jwt.reset();
  const std::string registration =
      R"({"capabilities":["chat"],"name":"Node-x","nodeId":"node-1","specs":{},)"
      R"("supportedModels":["qwen2.5"],"version":"0.1.0"})";
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string login = R"({"email":"op@example.com","password":"pw \"1\""})";
  const std::string account = R"({"email":"op@example.com","password":"pw"})";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"health", [&] { (void)rt.block_on(client.health()); }, "GET", "/api/v1/health",
       {{"Host", host}}, ""},
      {"login", [&] { (void)rt.block_on(client.login("op@example.com", "pw \"1\"")); }, "POST",
       "/api/v1/auth/login",
       {{"Host", host},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(login.size())}},
       login},
      {"register account",
       [&] { (void)rt.block_on(client.register_account("op@example.com", "pw")); }, "POST",
       "/api/v1/auth/register",
       {{"Host", host},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(account.size())}},
       account},
      {"register node", [&] { (void)rt.block_on(client.register_node(config)); }, "POST",
       "/api/v1/nodes/register",
       {{"Host", host},
        {"Authorization", "Bearer jwt-1"},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(registration.size())}},
       registration},
      {"register node without a token", [&] { (void)rt.block_on(client.register_node(anonymous)); },
       "POST", "/api/v1/nodes/register",
       {{"Host", host},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(registration.size())}},
       registration},
      {"node tasks", [&] { (void)rt.block_on(client.node_tasks("key-1", 20)); }, "GET",
       "/api/v1/nodes/me/tasks?limit=20", {{"Host", host}, {"x-api-key", "key-1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    c.call();
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto req = server.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : req.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(req.body, c.body);
  }
}

// Each answer is decoded once, with what each reader of it needs.
TEST(BackendReplies, AnswersAreDecodedWithTheirReasonsAndFallbacks) {
  auto response = [](std::uint16_t status, const char* text) {
    BackendResponse r;
    r.status = status;
    r.ok = status >= 200 && status <= 299;
    auto parsed = parse_json(text);
    if (parsed) {
      r.body = parsed->value;
    } else {
      r.unreadable = parsed.error();
    }
    return r;
  };
  const AccountReply signed_in = read_account_reply(response(
      200, R"({"success":true,"data":{"token":"t-1","user":{"role":"operator"}}})"));
  EXPECT_TRUE(signed_in.success);
  EXPECT_EQ(signed_in.token, std::optional<std::string>("t-1"));
  EXPECT_EQ(signed_in.role, std::optional<std::string>("operator"));
  const AccountReply refused = read_account_reply(
      response(401, R"({"success":false,"error":{"message":"Invalid"},"message":"other"})"));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, std::optional<std::string>("Invalid"));
  EXPECT_EQ(read_account_reply(response(400, R"({"message":"Bad input"})")).message,
            std::optional<std::string>("Bad input"));
  EXPECT_FALSE(read_account_reply(response(200, R"({"success":"true"})")).success);
  EXPECT_TRUE(read_account_reply(response(200, "<html>")).unreadable.has_value());

  auto registered = read_registration_reply(
      response(201, R"({"data":{"nodeId":"n-1","apiKey":"k-1","claimCode":"C"}})"));
  ASSERT_TRUE(registered.ok()) << registered.error().chain();
  EXPECT_EQ(registered->api_key, "k-1");
  EXPECT_EQ(registered->claim_code, std::optional<std::string>("C"));
  EXPECT_EQ(read_registration_reply(response(403, R"({"error":{"message":"closed"}})"))
                .error()
                .top(),
            "Registration failed (HTTP 403): closed");
  EXPECT_EQ(read_registration_reply(response(500, "")).error().top(),
            "Registration failed (HTTP 500): unknown error");
  EXPECT_EQ(read_registration_reply(response(200, R"({"data":{"nodeId":"n"}})")).error().top(),
            "invalid registration reply");

  const NodeTasksReply tasks =
      read_node_tasks(response(200, R"({"data":{"tasks":[],"stats":{"totalReward":1.5}}})"));
  ASSERT_TRUE(tasks.data.has_value());
  EXPECT_EQ(tasks.total_reward, 1.5);
  EXPECT_EQ(read_node_tasks(response(200, R"({"data":{"stats":{"totalReward":"7"}}})"))
                .total_reward,
            0);
  EXPECT_FALSE(read_node_tasks(response(200, R"({"ok":true})")).data.has_value());
  EXPECT_TRUE(read_node_tasks(response(200, "<html>")).unreadable.has_value());
  // A refusal's body is not read at all.
  EXPECT_FALSE(read_node_tasks(response(401, "<html>")).unreadable.has_value());
}

TEST_F(BackendClientTest, NoAnswerIsAnErrorNamedByMethodAndUrl) {
  std::uint16_t port = 0;
  {
    TestServer gone(rt.executor(), nullptr);
    port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  BackendClient refused(rt.executor(), dead + "/");
  auto r = rt.block_on(refused.health());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().top(), "GET " + dead + "/api/v1/health");
  EXPECT_GT(r.error().messages().size(), 1u);  // the transport error stays as the cause

  HttpClient::Options quick;
  quick.timeout = 200ms;
  BackendClient slow(rt.executor(), server.base_url(), quick);
  auto t = rt.block_on(slow.post("/silent", json::object(), std::nullopt));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().top(), "POST " + server.base_url() + "/silent");
  EXPECT_TRUE(t.error().is_timeout());
}

}  // namespace
}  // namespace zv
