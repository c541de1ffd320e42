#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "devnet/src/test_server.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/timeout.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::RecordedFrame;

class HeartbeatTest : public ::testing::Test {
 protected:
  Runtime rt;
  devnet::TestServer server{rt.executor(), nullptr, [] {
                              devnet::WsHooks h;
                              h.on_open = [](const std::shared_ptr<devnet::WsPeer>&) {};
                              return h;
                            }()};
  std::shared_ptr<NodeSession> session;
  std::shared_ptr<TaskQueue> queue = std::make_shared<TaskQueue>(1);

  void SetUp() override {
    auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
    events_ = std::move(rx);
    session = NodeSession::create(rt.executor(), server.ws_base_url(), ReconnectConfig(),
                                  std::move(tx));
    ASSERT_TRUE(rt.block_on(session->connect(std::string("k"))).ok());
  }
  void TearDown() override { rt.block_on(session->disconnect()); }

  // When each beat was sent, from its envelope.
  std::vector<UtcTime> beat_times() const {
    std::vector<UtcTime> out;
    for (const auto& f : server.frames()) {
      if (f.kind != RecordedFrame::Kind::kText) continue;
      auto j = json::parse(f.data);
      if (j["type"] == "node:heartbeat") out.push_back(*parse_rfc3339(j["timestamp"].get<std::string>()));
    }
    return out;
  }

  std::vector<json> beats() const {
    std::vector<json> out;
    for (const auto& f : server.frames()) {
      if (f.kind != RecordedFrame::Kind::kText) continue;
      auto j = json::parse(f.data);
      if (j["type"] == "node:heartbeat") out.push_back(j["data"]);
    }
    return out;
  }

 private:
  EventReceiver events_;
};

TEST_F(HeartbeatTest, FirstBeatAtOnceWithTheCountersAndTheMachineFigures) {
  // Three tasks completed and one failed since the start.
  for (const char* id : {"a", "b", "c", "d"}) {
    TaskData t;
    t.task_id = id;
    queue->mark_running(t);
    queue->finish(id, std::string(id) != "d");
  }
  MachineSampler sampler = [] {
    MachineSample s;
    s.cpu_percent = 12;
    s.memory_percent = 50.5;
    s.load_avg = 0.25;
    s.uptime = 4242;
    return Result<MachineSample>(s);
  };
  HeartbeatManager hb(rt, session, queue, 3600s, sampler);
  const auto start = Clock::now();
  rt.block_on(hb.start());
  ASSERT_TRUE(server.wait_until([&] { return beats().size() == 1; }));
  EXPECT_LT(Clock::now() - start, 2s);  // not a period later
  const json beat = beats().front();
  EXPECT_EQ(beat, (json{{"status", "online"}, {"cpuPercent", 12.0}, {"memoryPercent", 50.5},
                        {"loadAvg", 0.25}, {"uptime", 4242}, {"tasksCompleted", 3},
                        {"tasksFailed", 1}}));
  // The measurements keep a fractional part on the wire.
  bool found = false;
  for (const auto& f : server.frames()) {
    if (f.data.find("\"cpuPercent\":12.0") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(HeartbeatTest, AFailedSampleSendsZerosAndARestartLeavesOneTask) {
  MachineSampler failing = [] { return Result<MachineSample>(Error("probe failed")); };
  // A period of zero cannot drive a timer; it is raised to the minimum instead of failing.
  HeartbeatManager hb(rt, session, queue, 0s, failing);
  EXPECT_EQ(hb.period(), HeartbeatManager::kMinimumPeriod);
  rt.block_on(hb.start());
  rt.block_on(hb.start());  // replaces the first task
  ASSERT_TRUE(server.wait_until([&] { return beats().size() >= 3; }, 5s));
  for (const auto& b : beats()) {
    EXPECT_EQ(b["status"], "online");
    EXPECT_EQ(b["cpuPercent"], 0.0);
    EXPECT_EQ(b["tasksCompleted"], 0);
  }
  // Two tasks would send beats in pairs; one task sends one per period. (The replaced task
  // may have sent its immediate first beat before it was stopped.)
  const auto times = beat_times();
  for (std::size_t i = 2; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 800ms) << "beat " << i;
  }
  const auto n = beats().size();
  rt.block_on(hb.stop());
  EXPECT_FALSE(server.wait_until([&] { return beats().size() > n + 1; }, 1500ms));
}

// Window commands that wait for a hung helper program can fill the blocking pool; the beats go
// on, their sample taken on a lane of its own.
TEST_F(HeartbeatTest, BeatsGoOnWhileEveryBlockingThreadIsTaken) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(rt.blocking_pool(), [released] { released.wait(); });
  MachineSampler sampler = [] { return Result<MachineSample>(MachineSample()); };
  HeartbeatManager hb(rt, session, queue, 1s, sampler);
  rt.block_on(hb.start());
  const bool beating = server.wait_until([&] { return beats().size() >= 2; }, 5s);
  release.set_value();
  EXPECT_TRUE(beating);
  rt.block_on(hb.stop());
}

// The observer hears of each beat that went onto the connection, and of none lost while the
// connection was down.
TEST_F(HeartbeatTest, TheObserverHearsOfEachQueuedBeatAndOfNoLostOne) {
  std::atomic<int> samples{0};
  std::atomic<int> told{0};
  MachineSampler sampler = [&samples] {
    ++samples;
    return Result<MachineSample>(MachineSample());
  };
  HeartbeatManager hb(rt, session, queue, 1s, sampler, [&told] { ++told; });
  rt.block_on(hb.start());
  ASSERT_TRUE(server.wait_until([&] { return beats().size() >= 2; }, 5s));
  EXPECT_TRUE(server.wait_until(
      [&] { return static_cast<std::size_t>(told.load()) == beats().size(); }, 5s));

  rt.block_on(session->disconnect());
  const int told_before = told.load();
  const int sampled_before = samples.load();
  // Two more beats fall due with nowhere to go: both were offered to the connection once a
  // third is being sampled.
  const auto deadline = Clock::now() + 8s;
  while (samples.load() < sampled_before + 3 && Clock::now() < deadline) {
    rt.block_on(sleep_for(20ms));
  }
  ASSERT_GE(samples.load(), sampled_before + 3);
  EXPECT_EQ(told.load(), told_before);
  rt.block_on(hb.stop());
}

}  // namespace
}  // namespace zv
