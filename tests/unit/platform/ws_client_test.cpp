#include <gtest/gtest.h>

#include "devnet/src/connect_proxy.h"
#include "devnet/src/test_server.h"
#include "tests/support/proxy_env.h"
#include "platform/ws_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::RecordedFrame;
using devnet::ServerRequest;
using devnet::TestServer;
using devnet::WsHooks;
using devnet::WsPeer;

// The server's side of each scenario is chosen by the path the client opens.
WsHooks scripted_hooks() {
  WsHooks hooks;
  hooks.accept = [](const ServerRequest& r) -> std::optional<unsigned> {
    if (r.path == "/refuse") return 403;
    return std::nullopt;
  };
  hooks.on_open = [](const std::shared_ptr<WsPeer>& peer) {
    const auto& path = peer->request().path;
    if (path == "/close") peer->close(4001, "invalid key");
    if (path == "/drop") peer->drop();
    if (path == "/ping") peer->send_ping("abc");
    if (path == "/binary") {
      peer->send_binary(std::string("\x00\xff", 2));
      peer->send_text("after binary");
    }
  };
  hooks.on_text = [](const std::shared_ptr<WsPeer>& peer, const std::string& text) {
    peer->send_text("echo:" + text);
  };
  return hooks;
}

struct Outcome {
  std::string error;
  std::vector<WsReceived> received;
  std::vector<std::pair<WsControl, std::string>> control;
};

Awaitable<Outcome> session(std::string url, std::vector<std::string> to_send, int reads,
                           WsConnection::Options options) {
  Outcome out;
  auto conn = co_await WsConnection::connect(std::move(url), options);
  if (!conn) {
    out.error = conn.error().chain();
    co_return out;
  }
  (*conn)->on_control([&out](WsControl c, std::string_view p) {
    out.control.emplace_back(c, std::string(p));
  });
  for (auto& text : to_send) {
    auto sent = co_await (*conn)->send_text(text);
    if (!sent) out.error = sent.error().chain();
  }
  for (int i = 0; i < reads; ++i) {
    out.received.push_back(co_await (*conn)->receive());
    if (out.received.back().kind == WsReceived::Kind::kClosed ||
        out.received.back().kind == WsReceived::Kind::kDropped) {
      break;
    }
  }
  co_return out;
}

class WsClientTest : public ::testing::Test {
 protected:
  Runtime rt;
  TestServer server{rt.executor(), nullptr, scripted_hooks()};

  Outcome run(const std::string& path, std::vector<std::string> to_send, int reads) {
    return rt.block_on(session(server.ws_base_url() + path, std::move(to_send), reads,
                               WsConnection::Options()));
  }
};

TEST_F(WsClientTest, TextRoundTripIsRecordedByTheServer) {
  auto out = run("/api/v1/ws/node?apiKey=k", {"hello", "again"}, 2);
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.received.size(), 2u);
  EXPECT_EQ(out.received[0].kind, WsReceived::Kind::kText);
  EXPECT_EQ(out.received[0].data, "echo:hello");
  EXPECT_EQ(out.received[1].data, "echo:again");
  auto frames = server.frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, "hello");
  EXPECT_EQ(server.requests().back().target, "/api/v1/ws/node?apiKey=k");
  // The opening handshake carries nothing beyond what the protocol needs.
  EXPECT_EQ(server.requests().back().header("user-agent"), nullptr);
}

TEST_F(WsClientTest, EndingsTellACloseFrameFromADrop) {
  auto closed = run("/close", {}, 1);
  ASSERT_EQ(closed.received.size(), 1u);
  EXPECT_EQ(closed.received[0].kind, WsReceived::Kind::kClosed);
  EXPECT_EQ(closed.received[0].close_code, std::optional<std::uint16_t>(4001));
  EXPECT_EQ(closed.received[0].close_reason, "invalid key");

  auto dropped = run("/drop", {}, 1);
  ASSERT_EQ(dropped.received.size(), 1u);
  EXPECT_EQ(dropped.received[0].kind, WsReceived::Kind::kDropped);
  EXPECT_FALSE(dropped.received[0].close_code.has_value());
}

TEST_F(WsClientTest, APingIsAnsweredWithTheSamePayload) {
  auto out = run("/ping", {"x"}, 1);
  ASSERT_EQ(out.error, "");
  ASSERT_FALSE(out.control.empty());
  EXPECT_EQ(out.control[0].first, WsControl::kPing);
  EXPECT_EQ(out.control[0].second, "abc");
  EXPECT_TRUE(server.wait_until([&] {
    for (const auto& f : server.frames()) {
      if (f.kind == RecordedFrame::Kind::kPong && f.data == "abc") return true;
    }
    return false;
  }));
}

TEST_F(WsClientTest, BinaryFramesAreReportedAsSuch) {
  auto out = run("/binary", {}, 2);
  ASSERT_EQ(out.received.size(), 2u);
  EXPECT_EQ(out.received[0].kind, WsReceived::Kind::kBinary);
  EXPECT_EQ(out.received[1].kind, WsReceived::Kind::kText);
}

TEST_F(WsClientTest, ARefusedUpgradeNamesTheStatus) {
  auto out = run("/refuse", {}, 0);
  EXPECT_EQ(out.error, "WebSocket upgrade refused with HTTP status 403");
}

TEST(WsClientTls, SecureConnectionWithATrustedAuthority) {
  Runtime rt;
  TestServer::Options opts;
  opts.tls = devnet::TestCertificate::generate();
  TestServer server(rt.executor(), nullptr, scripted_hooks(), opts);
  WsConnection::Options trusting;
  trusting.extra_ca_file = opts.tls->ca_file;
  auto out = rt.block_on(session(server.ws_base_url() + "/x", {"over tls"}, 1, trusting));
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.received.size(), 1u);
  EXPECT_EQ(out.received[0].data, "echo:over tls");

  auto untrusted =
      rt.block_on(session(server.ws_base_url() + "/x", {}, 0, WsConnection::Options()));
  EXPECT_NE(untrusted.error.find("TLS handshake"), std::string::npos) << untrusted.error;
  std::remove(opts.tls->ca_file.c_str());
}

// The node's connection behind a proxy: a CONNECT tunnel to the destination's name, TLS
// verified against that name.
TEST(WsClientTls, ThroughAConnectProxy) {
  Runtime rt;
  TestServer::Options opts;
  opts.tls = devnet::TestCertificate::generate({"backend.test"});
  TestServer server(rt.executor(), nullptr, scripted_hooks(), opts);
  devnet::ConnectProxy::Options po;
  po.names = {{"backend.test", "127.0.0.1"}};
  devnet::ConnectProxy proxy(rt.executor(), po);
  testing::ScopedProxyEnvironment env({{"https_proxy", proxy.url()}});
  WsConnection::Options trusting;
  trusting.extra_ca_file = opts.tls->ca_file;
  const std::string url = "wss://backend.test:" + std::to_string(server.port()) + "/x";
  auto out = rt.block_on(session(url, {"through the proxy"}, 1, trusting));
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.received.size(), 1u);
  EXPECT_EQ(out.received[0].data, "echo:through the proxy");
  const auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "backend.test:" + std::to_string(server.port()));
  std::remove(opts.tls->ca_file.c_str());
}

}  // namespace
}  // namespace zv
