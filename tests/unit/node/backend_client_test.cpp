#include <gtest/gtest.h>

#include "devnet/src/test_server.h"
#include "node/backend_client.h"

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
  }
  // Exactly one slash between the base and the path, however the base was written.
  EXPECT_EQ(server.requests().front().target, "/api/v1/health");
}

TEST_F(BackendClientTest, SendsTheBearerAndTheJsonBodyAndNothingOfItsOwn) {
  BackendClient client(rt.executor(), server.base_url());
  json body = {{"nodeName", "Node-x"}, {"capabilities", {"chat"}}};
  auto r = rt.block_on(client.post("/api/v1/nodes/register", body, std::string("jwt-1")));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, body);
  const auto req = server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(*req.header("authorization"), "Bearer jwt-1");
  EXPECT_EQ(*req.header("content-type"), "application/json");
  EXPECT_EQ(req.headers.size(), 4u);  // Host, Authorization, Content-Type, Content-Length
}

TEST_F(BackendClientTest, NoAnswerIsAnErrorNamedByMethodAndUrl) {
  std::uint16_t port = 0;
  {
    TestServer gone(rt.executor(), nullptr);
    port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  BackendClient refused(rt.executor(), dead + "/");
  auto r = rt.block_on(refused.request("GET", "/api/v1/health", std::nullopt, std::nullopt));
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
