#include "desktop/commands/offline_watcher.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

// Keeps the titles of the notices it is given; tests wait for them with a deadline.
class RecordingNotifier final : public Notifier {
 public:
  void notify(const Notice& notice) override {
    {
      std::lock_guard lock(mutex_);
      titles_.push_back(notice.title);
      at_.push_back(Clock::now());
    }
    changed_.notify_all();
  }
  [[nodiscard]] std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  [[nodiscard]] Clock::time_point time_of(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return at_.at(i);
  }
  bool wait_for_count(std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return titles_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> titles_;
  std::vector<Clock::time_point> at_;
};

// A timer the test moves by hand. Every wait it was ever given stays reachable, so that a test
// can also deliver one that was cancelled or replaced, as a real timer whose handler was
// already on its way does.
class ManualTimer final : public OfflineTimer {
 public:
  struct Wait {
    std::function<void()> fire;
    bool live = true;
  };
  explicit ManualTimer(std::vector<Wait>& waits) : waits_(waits) {}
  void start(Clock::duration, std::function<void()> fire) override {
    cancel();
    waits_.push_back(Wait{std::move(fire)});
  }
  void cancel() override {
    for (auto& w : waits_) w.live = false;
  }

 private:
  std::vector<Wait>& waits_;
};

const std::string kOffline = "Zorventis node offline";
const std::string kOnline = "Zorventis node back online";

// The decisions alone, step by step: "start", "stop", "up", "down", "limit" (the pending wait
// runs out), "fire:N" (the N-th wait ever given fires, whatever happened to it since) and
// "late" (every wait ever given fires, the cancelled ones included).
TEST(OfflineWatcherTest, TellsOneOutagePerLimitAndItsEndOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"an outage of the whole limit", {"start", "up", "down", "limit"}, {kOffline}},
      {"and its end", {"start", "up", "down", "limit", "up"}, {kOffline, kOnline}},
      {"a shorter drop", {"start", "up", "down", "up", "limit"}, {}},
      {"a shorter drop whose wait fires late", {"start", "up", "down", "up", "late"}, {}},
      {"a second drop does not end early by the first one's wait",
       {"start", "up", "down", "up", "down", "fire:1"},
       {}},
      {"one notice per outage however often it drops again",
       {"start", "up", "down", "limit", "down", "down", "late"},
       {kOffline}},
      {"each outage its own",
       {"start", "up", "down", "limit", "up", "down", "limit", "up"},
       {kOffline, kOnline, kOffline, kOnline}},
      {"no back-online after a short drop", {"start", "up", "down", "up", "down", "up"}, {}},
      {"a start that never connects", {"start", "limit", "up"}, {kOffline, kOnline}},
      {"a second start does not start the count again", {"start", "start", "fire:0"}, {kOffline}},
      {"a second drop does not start the count again",
       {"start", "up", "down", "down", "fire:1"},
       {kOffline}},
      {"the operator stopped the agent", {"start", "up", "stop", "down", "late"}, {}},
      {"stopped during the count", {"start", "up", "down", "stop", "late"}, {}},
      {"stopped while offline, then started",
       {"start", "up", "down", "limit", "stop", "start", "up"},
       {kOffline}},
      {"events before any start", {"up", "down", "late", "up"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManualTimer::Wait> waits;
    auto notifier = std::make_shared<RecordingNotifier>();
    auto watcher = OfflineWatcher::create(std::make_unique<ManualTimer>(waits), notifier);
    for (const auto& step : c.steps) {
      if (step == "start") watcher->started();
      if (step == "stop") watcher->stopped();
      if (step == "up") watcher->connected();
      if (step == "down") watcher->disconnected();
      // Copies: a wait that fires may change the list.
      if (step == "limit" && !waits.empty() && waits.back().live) {
        waits.back().live = false;
        auto fire = waits.back().fire;
        fire();
      }
      if (step.starts_with("fire:")) {
        auto fire = waits.at(std::stoul(step.substr(5))).fire;
        fire();
      }
      if (step == "late") {
        const auto all = waits;
        for (const auto& w : all) w.fire();
      }
    }
    EXPECT_EQ(notifier->titles(), c.notices);
  }
}

TEST(OfflineWatcherTest, TheNoticesReplaceEachOther) {
  EXPECT_EQ(OfflineWatcher::offline_notice().id, OfflineWatcher::online_notice().id);
  EXPECT_EQ(OfflineWatcher::offline_notice().title, kOffline);
  EXPECT_EQ(OfflineWatcher::online_notice().title, kOnline);
}

// The whole desktop app against the development backend, with a short limit.
class OfflineNoticeTest : public DesktopFixture {
 protected:
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  static constexpr auto kLimit = std::chrono::milliseconds(300);

  void SetUp() override {
    DesktopFixture::SetUp();
    customize = [this](DesktopApp::Options& o) {
      o.notifier = notifier;
      o.offline_notice_after = kLimit;
    };
  }
};

TEST_F(OfflineNoticeTest, TheBackendGoingDownIsToldAfterTheLimitAndItsReturnToo) {
  make_app(json{{"reconnect", {{"baseDelay", 20}, {"maxDelay", 100}}}});
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  // The count starts with the start itself: a start slower than the limit (a loaded machine, a
  // sanitizer build) has been told as an outage and its end, and is over once the start is.
  const std::vector<std::string> at_start = notifier->titles();
  if (!at_start.empty()) {
    EXPECT_EQ(at_start, (std::vector<std::string>{kOffline, kOnline}));
  }
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    const std::size_t before = notifier->titles().size();
    const auto down_at = Clock::now();
    backend->go_down();
    ASSERT_TRUE(notifier->wait_for_count(before + 1));
    EXPECT_GE(notifier->time_of(before) - down_at, kLimit) << "told before the limit";
    backend->come_up();
    ASSERT_TRUE(notifier->wait_for_count(before + 2));
  }
  const std::vector<std::string> titles = notifier->titles();
  EXPECT_EQ(std::vector<std::string>(titles.begin() + static_cast<std::ptrdiff_t>(at_start.size()),
                                     titles.end()),
            (std::vector<std::string>{kOffline, kOnline, kOffline, kOnline}))
      << "one notice per outage, however many reconnects failed during it";
}

// The connection drops while the start still saves the configuration (after the handshake
// and before the start is over): that drop is not overwritten by the start's own "connected".
TEST_F(OfflineNoticeTest, ADropWhileTheStartFinishesIsNotLost) {
  // Every save of the configuration asks the credential store; this one holds the saves made
  // while the node's connection is open, which is only the start's last one.
  class HoldingStore final : public CredentialStore {
   public:
    explicit HoldingStore(devnet::FakeBackend& backend) : backend_(backend) {}
    Result<std::optional<std::string>> get_password(const std::string&,
                                                    const std::string&) override {
      return std::optional<std::string>("secret");
    }
    Result<void> set_password(const std::string&, const std::string&, const std::string&) override {
      std::unique_lock lock(mutex_);
      if (backend_.open_connection_count() == 0) return {};
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return {};
    }
    Result<void> erase_password(const std::string&, const std::string&) override { return {}; }
    bool wait_held() {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void release() {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    devnet::FakeBackend& backend_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
  };
  HoldingStore store(*backend);
  customize = [&](DesktopApp::Options& o) {
    o.notifier = notifier;
    o.offline_notice_after = kLimit;
    o.config_env.credentials = &store;
  };
  // No reconnect within the test: the drop lasts.
  make_app(json{{"loginEmail", "ann@example.com"},
                {"reconnect", {{"baseDelay", 600000}, {"maxDelay", 600000}}}});
  auto starting = std::async(std::launch::async, [&] { return run("agent_start"); });
  ASSERT_TRUE(store.wait_held());
  backend->drop_connections();
  ASSERT_TRUE(wait_event("ws:disconnected"));
  store.release();
  auto started = starting.get();
  ASSERT_TRUE(started.ok()) << started.error().top();
  EXPECT_EQ(call("agent_get_current_state")["wsConnected"], false);
  ASSERT_TRUE(notifier->wait_for_count(1));
  EXPECT_EQ(notifier->titles(), (std::vector<std::string>{kOffline}));
  app->shutdown();  // before the store goes
}

}  // namespace
}  // namespace zv::desktop
