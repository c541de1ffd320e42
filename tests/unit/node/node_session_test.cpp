#include "node/node_session.h"

#include <gtest/gtest.h>

#include "devnet/src/test_server.h"
#include "platform/channel.h"
#include "platform/timeout.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::RecordedFrame;
using devnet::ServerRequest;
using devnet::TestServer;
using devnet::WsPeer;
using Kind = AgentEvent::Kind;

// A backend whose behaviour per connection is set by the test: what to do right after the
// upgrade, and whether to refuse upgrades. Upgrade times are recorded for back-off checks.
struct ScriptedBackend {
  std::mutex mutex;
  std::vector<Clock::time_point> upgrade_times;
  std::atomic<int> refuse_after{-1};  // refuse every upgrade after this many accepted (-1: never)
  std::atomic<int> accepted{0};
  std::function<void(const std::shared_ptr<WsPeer>&)> on_open;

  devnet::WsHooks hooks() {
    devnet::WsHooks h;
    h.accept = [this](const ServerRequest&) -> std::optional<unsigned> {
      {
        std::lock_guard lock(mutex);
        upgrade_times.push_back(Clock::now());
      }
      const int limit = refuse_after.load();
      if (limit >= 0 && accepted.load() >= limit) return 503;
      ++accepted;
      return std::nullopt;
    };
    h.on_open = [this](const std::shared_ptr<WsPeer>& peer) {
      if (on_open) on_open(peer);
    };
    return h;
  }
};

class NodeSessionTest : public ::testing::Test {
 protected:
  Runtime rt;
  ScriptedBackend backend;
  TestServer server{rt.executor(), nullptr, backend.hooks()};
  EventReceiver events;
  std::shared_ptr<NodeSession> session;

  void make_session(ReconnectConfig rc, NodeSession::Options options = NodeSession::Options(),
                    std::size_t event_capacity = kEventChannelCapacity) {
    auto [tx, rx] = Channel<AgentEvent>::create(rt.executor(), event_capacity);
    events = std::move(rx);
    session = NodeSession::create(rt.executor(), server.ws_base_url(), rc, std::move(tx), options);
  }

  static Awaitable<std::optional<AgentEvent>> next_event(EventReceiver* rx, Clock::duration d) {
    auto next = rx->recv();
    auto got = co_await with_timeout(std::move(next), d);
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
  }
  std::optional<AgentEvent> next(Clock::duration d = 5s) {
    return rt.block_on(next_event(&events, d));
  }

  Result<void> connect(std::optional<std::string> key) {
    return rt.block_on(session->connect(std::move(key)));
  }

  std::shared_ptr<WsPeer> peer(std::size_t index) {
    EXPECT_TRUE(server.wait_until([&] { return server.ws_peers().size() > index; }));
    return server.ws_peers().at(index);
  }

  void TearDown() override {
    if (session) rt.block_on(session->disconnect());
  }
};

TEST_F(NodeSessionTest, SendsNeedAConnectionAndCarryTheEnvelope) {
  make_session(ReconnectConfig());
  auto before = session->queue_message("node:heartbeat", json::object());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().top(), "Not connected");

  ASSERT_TRUE(connect(std::string("key-1")).ok());
  EXPECT_EQ(server.requests().back().target, "/api/v1/ws/node?apiKey=key-1");
  EXPECT_EQ(session->redacted_address(std::string("key-1")),
            server.ws_base_url() + "/api/v1/ws/node?apiKey=***");
  ASSERT_TRUE(session->queue_message("task:accept", json{{"taskId", "t1"}}).ok());
  ASSERT_TRUE(server.wait_until([&] {
    for (const auto& f : server.frames()) {
      if (f.kind == RecordedFrame::Kind::kText) return true;
    }
    return false;
  }));
  for (const auto& f : server.frames()) {
    if (f.kind != RecordedFrame::Kind::kText) continue;
    auto j = json::parse(f.data);
    EXPECT_EQ(j["type"], "task:accept");
    EXPECT_EQ(j["data"], json({{"taskId", "t1"}}));
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("+00:00"));
  }
}

TEST_F(NodeSessionTest, EveryReceivedMessageBecomesTheEventOfItsType) {
  make_session(ReconnectConfig());
  backend.on_open = [](const std::shared_ptr<WsPeer>& p) {
    p->send_text(R"({"type":"connected","data":{}})");
    p->send_text("not json at all");
    p->send_binary("\x01\x02");
    p->send_text(R"({"type":"task:assign","data":{"taskId":"t1"},"payload":{"x":1}})");
    p->send_text(R"({"type":"heartbeat:ack"})");
    p->send_text(R"({"type":"node:heartbeat:ack","payload":null})");
    p->send_text(R"({"type":"node:claimed","payload":{"by":"op"}})");
    p->send_text(R"({"type":"error","data":{"message":7}})");
    p->send_text(R"({"type":"error","data":{"message":"bad"}})");
    p->send_text(R"([1,2])");
    p->send_text(R"({"type":"Connected","data":null})");
  };
  ASSERT_TRUE(connect(std::string("k")).ok());
  const struct {
    Kind kind;
    std::string text;
    json body;
  } expected[] = {
      {Kind::kConnected, "", nullptr},
      {Kind::kTaskAssigned, "", json{{"taskId", "t1"}}},
      {Kind::kHeartbeatAck, "", nullptr},
      {Kind::kHeartbeatAck, "", nullptr},
      {Kind::kNodeClaimed, "", json{{"by", "op"}}},
      {Kind::kError, "unknown", nullptr},
      {Kind::kError, "bad", nullptr},
      {Kind::kCustom, "", nullptr},
      {Kind::kCustom, "Connected", nullptr},
  };
  for (const auto& e : expected) {
    auto got = next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, e.kind) << e.text;
    EXPECT_EQ(got->text, e.text);
    // A task's body is in its shared message only.
    const json& body =
        got->kind == Kind::kTaskAssigned && got->message ? got->message->body : got->body;
    EXPECT_EQ(body, e.body) << e.text;
    if (got->kind == Kind::kTaskAssigned) {
      EXPECT_TRUE(got->body.is_null());
    }
  }
}

// A backend that sends faster than the agent takes its events: the node reads on only as the
// agent makes room, so what the backend sent last (a Ping, answered by the reading itself)
// is reached only once the agent has taken all but a channel's worth of what came before it;
// nothing read is lost and the order holds.
TEST_F(NodeSessionTest, ABackendThatSendsFasterThanTheAgentTakesIsHeldBackNotDropped) {
  constexpr std::size_t kCapacity = 8;
  constexpr int kAssignments = 200;
  make_session(ReconnectConfig(), NodeSession::Options(), kCapacity);
  backend.on_open = [](const std::shared_ptr<WsPeer>& p) {
    for (int i = 0; i < kAssignments; ++i) {
      p->send_text(R"({"type":"task:assign","data":{"taskId":"t)" + std::to_string(i) + "\"}}");
      p->send_text("junk between assignments");
    }
    p->send_ping("after the flood");
  };
  ASSERT_TRUE(connect(std::string("k")).ok());
  const auto ponged = [&] {
    for (const auto& f : server.frames()) {
      if (f.kind == RecordedFrame::Kind::kPong && f.data == "after the flood") return true;
    }
    return false;
  };
  std::optional<int> taken_at_pong;
  for (int i = 0; i < kAssignments; ++i) {
    if (!taken_at_pong && ponged()) taken_at_pong = i;
    auto got = next();
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_EQ(got->kind, Kind::kTaskAssigned) << i;
    ASSERT_EQ(got->message->body["taskId"], "t" + std::to_string(i));
  }
  ASSERT_TRUE(server.wait_until(ponged));
  // The reader holds at most one message beside the channel's.
  if (taken_at_pong) EXPECT_GE(*taken_at_pong, kAssignments - static_cast<int>(kCapacity) - 1);
}

TEST_F(NodeSessionTest, APingIsAnsweredOnceWithTheSameBytesAndKeepAlivePingsAreEmpty) {
  NodeSession::Options o;
  o.keepalive_period = 100ms;
  make_session(ReconnectConfig(), o);
  backend.on_open = [](const std::shared_ptr<WsPeer>& p) { p->send_ping("p\x01q"); };
  ASSERT_TRUE(connect(std::string("k")).ok());
  auto count = [&](RecordedFrame::Kind kind, const std::string& data) {
    int n = 0;
    for (const auto& f : server.frames()) n += f.kind == kind && f.data == data ? 1 : 0;
    return n;
  };
  // Three keep-alive pings: the first at once, then one per period.
  ASSERT_TRUE(server.wait_until([&] { return count(RecordedFrame::Kind::kPing, "") >= 3; }));
  EXPECT_EQ(count(RecordedFrame::Kind::kPong, "p\x01q"), 1);
}

TEST_F(NodeSessionTest, EndingsAreReportedAndTheConnectionComesBackWithTheSameKey) {
  ReconnectConfig rc;
  rc.base_delay = 10;
  make_session(rc);
  std::atomic<int> opened{0};
  backend.on_open = [&opened](const std::shared_ptr<WsPeer>& p) {
    const int n = opened++;
    if (n == 0) p->drop();
    if (n == 1) p->close(1000, "");
    if (n == 2) p->close(4001, "Invalid API key");
  };
  ASSERT_TRUE(connect(std::string("key-7")).ok());
  const struct {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
  } endings[] = {{std::nullopt, std::nullopt}, {1000, ""}, {4001, "Invalid API key"}};
  for (const auto& ending : endings) {
    auto e = next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, Kind::kDisconnected);
    EXPECT_EQ(e->code, ending.code);
    EXPECT_EQ(e->reason, ending.reason);
  }
  // The fourth connection stays; every reconnect used the stored key.
  ASSERT_TRUE(server.wait_until([&] { return opened.load() == 4; }));
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/api/v1/ws/node?apiKey=key-7");
  ASSERT_TRUE(server.wait_until([&] { return session->running_tasks() == 3; }));
}

TEST_F(NodeSessionTest, ANewKeyIsUsedFromTheNextReconnectAndTheOpenConnectionStays) {
  ReconnectConfig rc;
  rc.base_delay = 10;
  make_session(rc);
  ASSERT_TRUE(connect(std::string("old-key")).ok());
  auto first = peer(0);
  session->set_api_key(std::string("new-key"));
  ASSERT_TRUE(session->queue_message("x", json::object()).ok());
  ASSERT_TRUE(server.wait_until([&] { return !server.frames().empty(); }));
  first->drop();
  const std::uint64_t second = peer(1)->id();
  // A frame sent now travels on the new connection (and shows the session has taken it).
  ASSERT_TRUE(server.wait_until([&] {
    (void)session->queue_message("y", json::object());
    for (const auto& f : server.frames()) {
      if (f.peer == second) return true;
    }
    return false;
  }));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/ws/node?apiKey=old-key");
  EXPECT_EQ(requests[1].target, "/api/v1/ws/node?apiKey=new-key");
}

TEST_F(NodeSessionTest, CloseEndsTheConnectionAndAnyReconnectingForGood) {
  ReconnectConfig rc;
  rc.base_delay = 200;  // the reconnect attempt is still waiting when close() comes
  NodeSession::Options o;
  o.min_reconnect_cycle = 0ms;
  make_session(rc, o);
  ASSERT_TRUE(connect(std::string("k")).ok());
  peer(0)->drop();
  auto dropped = next();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->kind, Kind::kDisconnected);
  rt.block_on(session->close());
  EXPECT_EQ(session->running_tasks(), 0u);
  // Well past the attempt's time nothing has reconnected, and a connect is refused.
  EXPECT_FALSE(server.wait_until([&] { return server.ws_peers().size() > 1; }, 600ms));
  auto again = connect(std::string("k"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().top(), "connection closed");
  EXPECT_EQ(session->queue_message("x", json::object()).error().top(), "Not connected");
}

TEST_F(NodeSessionTest, BackOffFollowsTheFormulaThenGoesOnAtTheLongestDelay) {
  ReconnectConfig rc;
  rc.max_retries = 4;
  rc.base_delay = 40;
  rc.max_delay = 200;
  NodeSession::Options o;
  o.min_reconnect_cycle = 0ms;
  o.reconnect_random = [] { return 0.5; };  // no jitter: the formula's waits exactly
  make_session(rc, o);
  backend.refuse_after = 1;  // the first connection is accepted, every reconnect refused
  std::atomic<bool> dropping{true};
  backend.on_open = [&dropping](const std::shared_ptr<WsPeer>& p) {
    if (dropping) p->drop();
  };
  ASSERT_TRUE(connect(std::string("k")).ok());
  auto dropped = next();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->kind, Kind::kDisconnected);
  auto gave_up = next(10s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->kind, Kind::kError);
  EXPECT_EQ(gave_up->text, "Max reconnect attempts (4) reached");

  std::vector<Clock::time_point> times;
  {
    std::lock_guard lock(backend.mutex);
    times = backend.upgrade_times;
  }
  ASSERT_GE(times.size(), 5u);  // the first connection and four attempts
  const long expected_ms[] = {40, 80, 160, 200};
  for (int i = 1; i < 4; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    // Each gap is the wait plus one refused attempt; the wait itself is never shorter.
    EXPECT_GE(gap.count(), expected_ms[i] - 5) << "attempt " << i;
    EXPECT_LT(gap.count(), expected_ms[i] + 400) << "attempt " << i;
  }
  EXPECT_EQ(session->queue_message("x", json::object()).error().top(), "Not connected");

  // The episode goes on at the longest delay, and the node is back once the backend is.
  ASSERT_TRUE(server.wait_until([&] {
    std::lock_guard lock(backend.mutex);
    return backend.upgrade_times.size() >= 7;
  }));
  dropping = false;
  backend.refuse_after = -1;
  ASSERT_TRUE(server.wait_until([&] { return backend.accepted.load() == 2; }));
  {
    std::lock_guard lock(backend.mutex);
    for (std::size_t i = 5; i + 1 < backend.upgrade_times.size(); ++i) {
      EXPECT_GE(backend.upgrade_times[i + 1] - backend.upgrade_times[i], 195ms) << i;
    }
  }
  ASSERT_TRUE(server.wait_until([&] {
    return session->queue_message("back", json::object()).ok() && session->running_tasks() == 3;
  }));
  EXPECT_FALSE(next(300ms).has_value());  // no second "Max reconnect attempts" for one outage
}

// A backend that stops answering (a connection gone half-open, a backend that hangs) is noticed
// by the keep-alive: no frame for two periods ends the connection, and the node reconnects.
TEST_F(NodeSessionTest, ABackendThatStopsAnsweringIsDroppedAndReplaced) {
  ReconnectConfig rc;
  rc.base_delay = 10;
  NodeSession::Options o;
  o.keepalive_period = 100ms;
  o.min_reconnect_cycle = 0ms;
  make_session(rc, o);
  std::atomic<int> opened{0};
  backend.on_open = [&opened](const std::shared_ptr<WsPeer>& p) {
    if (opened++ == 0) p->stall();
  };
  const auto start = Clock::now();
  ASSERT_TRUE(connect(std::string("k")).ok());
  auto dropped = next(5s);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->kind, Kind::kDisconnected);
  EXPECT_FALSE(dropped->code.has_value());
  EXPECT_GE(Clock::now() - start, 200ms);  // two periods of silence, not one
  ASSERT_TRUE(server.wait_until([&] { return opened.load() == 2; }));
  // The answering connection stays: pongs keep it alive well past two periods.
  EXPECT_FALSE(next(500ms).has_value());
  EXPECT_EQ(opened.load(), 2);
}

// A stall is noticed when the silence reaches two periods, not at the next ping after that: the
// backend's last frame comes between two pings, and the drop follows it by two periods (with
// the check made only at the pings, it came half a period later, at the third ping).
TEST_F(NodeSessionTest, AStallIsNoticedTwoPeriodsAfterTheLastFrameHeard) {
  ReconnectConfig rc;
  rc.base_delay = 10;
  NodeSession::Options o;
  o.keepalive_period = 500ms;
  o.min_reconnect_cycle = 0ms;
  make_session(rc, o);
  std::atomic<Clock::rep> last_frame{0};
  std::atomic<int> opened{0};
  backend.on_open = [&](const std::shared_ptr<WsPeer>& p) {
    if (opened++ != 0) return;
    // Half a period after the first ping: one frame, and the backend falls silent once it has
    // read the node's answer to it (pongs included).
    auto later = [](std::shared_ptr<WsPeer> peer, std::atomic<Clock::rep>* at) -> Awaitable<void> {
      co_await sleep_for(250ms);
      peer->stall();
      at->store(Clock::now().time_since_epoch().count());
      peer->send_text(R"({"type":"heartbeat:ack","data":{}})");
    };
    spawn(rt.executor(), later(p, &last_frame));
  };
  ASSERT_TRUE(connect(std::string("k")).ok());
  auto ack = next(5s);
  ASSERT_TRUE(ack.has_value());
  ASSERT_EQ(ack->kind, Kind::kHeartbeatAck);
  ASSERT_TRUE(session->queue_message("node:heartbeat", json::object()).ok());
  auto dropped = next(5s);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->kind, Kind::kDisconnected);
  const auto silent_for = Clock::now() - Clock::time_point(Clock::duration(last_frame.load()));
  EXPECT_GE(silent_for, 1000ms);
  EXPECT_LT(silent_for, 1150ms);  // the ping-paced check dropped it 1250 ms after the frame
}

// A key the backend refuses right after the upgrade is refused again: the node must not knock
// at the base delay for ever, but space its attempts out along the back-off.
TEST_F(NodeSessionTest, RefusedKeysSpaceOutAlongTheBackOff) {
  ReconnectConfig rc;
  rc.base_delay = 20;
  rc.max_delay = 160;
  NodeSession::Options o;
  o.min_reconnect_cycle = 0ms;
  o.reconnect_random = [] { return 0.5; };
  make_session(rc, o);
  backend.on_open = [](const std::shared_ptr<WsPeer>& p) { p->close(4002, "Invalid API key"); };
  ASSERT_TRUE(connect(std::string("refused")).ok());
  ASSERT_TRUE(server.wait_until([&] { return backend.accepted.load() >= 6; }, 10s));
  std::vector<Clock::time_point> times;
  {
    std::lock_guard lock(backend.mutex);
    times = backend.upgrade_times;
  }
  // Waits of 40, 80, 160, 160 ms after the first refusals, not 20 each time.
  const long expected_ms[] = {40, 80, 160, 160};
  for (int i = 0; i < 4; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    EXPECT_GE(gap.count(), expected_ms[i] - 5) << "after refusal " << i + 1;
  }
}

// A Close frame that arrives right after the upgrade keeps its code and reason, however the
// answer to it goes: the handshake tells a refused key from a drop by them.
TEST_F(NodeSessionTest, ACloseRightAfterTheUpgradeKeepsItsCodeAndReason) {
  make_session(ReconnectConfig());
  backend.on_open = [](const std::shared_ptr<WsPeer>& p) { p->close(4002, "Invalid API key"); };
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(connect(std::string("k")).ok()) << i;
    auto e = next();
    ASSERT_TRUE(e.has_value()) << i;
    EXPECT_EQ(e->kind, Kind::kDisconnected) << i;
    EXPECT_EQ(e->code, std::optional<std::uint16_t>(4002)) << i;
    EXPECT_EQ(e->reason, std::optional<std::string>("Invalid API key")) << i;
  }
}

TEST_F(NodeSessionTest, MaxRetriesZeroSaysSoAtOnceAndDisconnectReportsNothing) {
  ReconnectConfig rc;
  rc.max_retries = 0;
  make_session(rc);
  ASSERT_TRUE(connect(std::string("k")).ok());
  peer(0)->drop();
  auto dropped = next();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->kind, Kind::kDisconnected);
  auto gave_up = next();
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(gave_up->text, "Max reconnect attempts (0) reached");
  EXPECT_EQ(server.connections_accepted(), 1u);

  ASSERT_TRUE(connect(std::string("k")).ok());
  rt.block_on(session->disconnect());
  EXPECT_EQ(session->running_tasks(), 0u);
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed() == 2; }));
  EXPECT_FALSE(next(200ms).has_value());  // no Disconnected, no reconnect
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(NodeSessionTest, ABackendThatClosesAtOnceCannotMakeTheNodeSpin) {
  ReconnectConfig rc;
  rc.base_delay = 0;
  make_session(rc);  // default floor between a connection's opening and the next attempt
  backend.on_open = [](const std::shared_ptr<WsPeer>& p) { p->close(1000, "bye"); };
  const auto start = Clock::now();
  ASSERT_TRUE(connect(std::string("k")).ok());
  ASSERT_TRUE(server.wait_until([&] { return backend.accepted.load() >= 5; }));
  EXPECT_GE(Clock::now() - start, 400ms);
}

}  // namespace
}  // namespace zv
