#include <gtest/gtest.h>

#include "devnet/src/fake_backend.h"
#include "node/handshake.h"
#include "platform/channel.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::ConnectScript;
using devnet::FakeBackend;
using devnet::Reply;

struct SaveLog {
  std::mutex mutex;
  std::vector<AgentConfig> saved;
  std::vector<std::size_t> open_connections_at_save;
  FakeBackend* backend = nullptr;
};

Awaitable<Result<void>> record_save(SaveLog* log, AgentConfig config) {
  std::lock_guard lock(log->mutex);
  log->saved.push_back(std::move(config));
  log->open_connections_at_save.push_back(log->backend->connections().size());
  co_return Result<void>();
}

class HandshakeTest : public ::testing::Test {
 protected:
  Runtime rt;
  FakeBackend backend{rt.executor()};
  AgentConfig config;
  SaveLog saves;
  EventReceiver events;
  std::shared_ptr<NodeSession> session;
  std::unique_ptr<BackendClient> client;

  void SetUp() override {
    config.backend_url = backend.base_url();
    config.ws_url = backend.ws_base_url();
    config.node_id = "0123456789abcdef";
    config.node_name = "Node-test";
    saves.backend = &backend;
  }

  Result<void> run(Clock::duration wait = kHandshakeTimeout, std::uint64_t base_delay = 1000) {
    auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
    events = std::move(rx);
    ReconnectConfig rc;
    rc.base_delay = base_delay;
    NodeSession::Options o;
    o.min_reconnect_cycle = 0ms;
    session = NodeSession::create(rt.executor(), config.ws_url, rc, std::move(tx), o);
    client = std::make_unique<BackendClient>(rt.executor(), config.backend_url);
    HandshakeContext ctx;
    ctx.config = &config;
    ctx.backend = client.get();
    ctx.session = session.get();
    ctx.events = &events;
    ctx.save = [this](const AgentConfig& c) { return record_save(&saves, c); };
    ctx.wait_limit = wait;
    return rt.block_on(perform_handshake(std::move(ctx)));
  }

  void TearDown() override {
    if (session) rt.block_on(session->disconnect());
  }
};

TEST_F(HandshakeTest, RegistersTakesTheIdentityAndSavesItBeforeConnecting) {
  // The reply carries only the two required members; the key is a real one.
  const std::string key = backend.issue_key("node-from-backend");
  backend.script_http("/api/v1/nodes/register",
                      Reply::json(201, R"({"data":{"nodeId":"node-from-backend","apiKey":")" +
                                           key + R"("}})"));
  config.claim_code = "old-code";
  config.claim_code_expires_at = "old-expiry";
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(config.node_id, "node-from-backend");
  EXPECT_EQ(config.api_key, key);
  EXPECT_FALSE(config.claim_code.has_value());
  EXPECT_FALSE(config.claim_code_expires_at.has_value());
  ASSERT_EQ(saves.saved.size(), 1u);
  EXPECT_EQ(saves.saved[0].api_key, key);
  EXPECT_EQ(saves.open_connections_at_save[0], 0u);  // saved before the connection opened

  const auto regs = backend.registrations();
  ASSERT_EQ(regs.size(), 1u);
  const json& body = regs[0].body;
  EXPECT_EQ(body["nodeId"], "0123456789abcdef");
  EXPECT_EQ(body["name"], "Node-test");
  EXPECT_EQ(body["specs"], json::object());
  EXPECT_EQ(body["version"], "0.1.0");
  EXPECT_EQ(body["supportedModels"], json({"llama2", "mistral"}));
}

TEST_F(HandshakeTest, AnAcceptedKeyNeedsNoRegistration) {
  config.api_key = backend.issue_key(*config.node_id);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(backend.registrations().empty());
  EXPECT_TRUE(saves.saved.empty());
}

TEST_F(HandshakeTest, RegistrationRefusalsNameTheStatusAndTheMessage) {
  const struct {
    Reply reply;
    std::string message;
  } cases[] = {
      {Reply::json(403, R"({"error":{"message":"forbidden"}})"),
       "Registration failed (HTTP 403): forbidden"},
      {Reply::json(400, R"({"message":"bad name"})"), "Registration failed (HTTP 400): bad name"},
      {Reply(500, "<html>oops</html>"), "Registration failed (HTTP 500): unknown error"},
  };
  for (const auto& c : cases) {
    backend.script_http("/api/v1/nodes/register", c.reply);
    config.api_key.reset();
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().top(), c.message);
  }
  // A 2xx answer that does not hold the identity is refused by the reader.
  backend.script_http("/api/v1/nodes/register", Reply::json(201, R"({"data":{"nodeId":1}})"));
  auto bad = run();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().chain().find("nodeId"), std::string::npos) << bad.error().chain();
}

TEST_F(HandshakeTest, ARefusedKeyIsReplacedOnceByReRegistration) {
  config.api_key = "stale-key";  // unknown to the backend: closed with 4001
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(config.api_key.has_value());
  EXPECT_NE(*config.api_key, "stale-key");
  EXPECT_EQ(backend.current_key(*config.node_id), config.api_key);
  ASSERT_FALSE(saves.saved.empty());
  EXPECT_EQ(saves.saved.back().api_key, config.api_key);
  EXPECT_EQ(backend.registrations().size(), 1u);
}

TEST_F(HandshakeTest, ASecondRefusalEndsTheStartButKeepsTheNewKey) {
  config.api_key = backend.issue_key(*config.node_id);
  backend.refuse_keys(2, 4002);
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().top(), "Auth rejected again (code 4002) after re-registration");
  ASSERT_EQ(saves.saved.size(), 1u);
  EXPECT_EQ(saves.saved[0].api_key, backend.current_key(*config.node_id));
}

TEST_F(HandshakeTest, WaitEndingsBecomeTheirMessages) {
  struct Case {
    ConnectScript script;
    std::string message;
  };
  ConnectScript drop(ConnectScript::Action::kDrop);
  ConnectScript bye(ConnectScript::Action::kClose);
  bye.close_code = 1000;
  bye.close_reason = "bye";
  ConnectScript silent(ConnectScript::Action::kNeverConfirm);
  ConnectScript refused(ConnectScript::Action::kRefuseUpgrade);
  refused.http_status = 401;
  const Case cases[] = {
      {drop, "Handshake failed: Disconnected (code 0): "},
      {bye, "Handshake failed: Disconnected (code 1000): bye"},
      {silent, "Handshake failed: Handshake timed out (15 s)"},
      {refused, "WebSocket upgrade refused with HTTP status 401"},
  };
  config.api_key = backend.issue_key(*config.node_id);
  for (const auto& c : cases) {
    backend.script_connections(c.script, 1);
    const auto start = Clock::now();
    auto r = run(300ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().top(), c.message);
    if (c.script.action == ConnectScript::Action::kNeverConfirm) {
      EXPECT_GE(Clock::now() - start, 300ms);  // the whole wait, not extended, not cut short
    }
  }
}

TEST_F(HandshakeTest, AFailedSignInStillRegistersWithoutAToken) {
  config.login_email = "nobody@example.test";
  config.login_password = "wrong";
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(backend.registrations().size(), 1u);
  EXPECT_FALSE(backend.registrations()[0].bearer.has_value());
  EXPECT_FALSE(config.operator_jwt.has_value());

  // With a real account the token is kept, saved and sent.
  ASSERT_TRUE(backend.add_account("op@example.test", "secret-pw"));
  config.login_email = "op@example.test";
  config.login_password = "secret-pw";
  config.api_key.reset();
  auto signed_in = run();
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().chain();
  ASSERT_TRUE(config.operator_jwt.has_value());
  EXPECT_EQ(backend.registrations().back().bearer, config.operator_jwt);
  EXPECT_TRUE(backend.registrations().back().bearer_valid);
}

TEST_F(HandshakeTest, AnAssignmentBeforeTheConfirmationIsDiscarded) {
  config.api_key = backend.issue_key(*config.node_id);
  backend.script_connections(ConnectScript(ConnectScript::Action::kNeverConfirm), 1);
  std::thread confirm([&] {
    ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 1; }));
    backend.send_message("task:assign", json{{"taskId", "early"}});
    backend.send_message("connected", json::object());
  });
  auto r = run(5s);
  confirm.join();
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_FALSE(events.try_recv().has_value());
}

// A refused key starts a reconnect episode of its own; the handshake's re-registration and
// connect must win over it whichever of the two is faster.
TEST_F(HandshakeTest, ReRegistrationSupersedesTheReconnectEpisodeInBothOrders) {
  const struct {
    const char* name;
    std::chrono::milliseconds registration_delay;
    std::uint64_t base_delay;
  } cases[] = {
      {"registration-slower-than-back-off", 400ms, 20},
      {"registration-faster-than-back-off", 0ms, 300},
  };
  for (const auto& c : cases) {
    const std::string node = std::string("node-") + c.name;
    config.node_id = node;
    config.api_key = "stale-" + node;
    const std::string fresh = backend.issue_key(node);
    Reply slow = Reply::json(
        201, R"({"data":{"nodeId":")" + node + R"(","apiKey":")" + fresh + R"("}})");
    slow.delay = c.registration_delay;
    backend.script_http("/api/v1/nodes/register", slow);
    auto r = run(kHandshakeTimeout, c.base_delay);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    EXPECT_EQ(config.api_key, fresh) << c.name;
    // Nothing tears the confirmed connection down afterwards.
    const auto before = backend.connections().size();
    EXPECT_FALSE(backend.wait_until([&] { return backend.connections().size() > before; },
                                    std::chrono::milliseconds(c.base_delay * 2 + 200)))
        << c.name;
    EXPECT_EQ(backend.open_connection_count(), 1u) << c.name;
    rt.block_on(session->disconnect());
    ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 0; }));
  }
}

}  // namespace
}  // namespace zv
