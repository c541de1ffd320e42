// The work gate against scripted readings: each condition's reason, the settle time that keeps a
// passing reading from changing anything, the margin that keeps heat and load from flapping, the
// operator's pause over the conditions, and conditions this machine cannot read.

#include "agent/work_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zv {
namespace {

using namespace std::chrono_literals;

// Readings handed out one per call, the last one repeated; records when each was taken.
template <class T>
class Script {
 public:
  explicit Script(std::vector<T> values) : values_(values.begin(), values.end()) {}
  T next() {
    std::lock_guard lock(mutex_);
    T v = values_.front();
    if (values_.size() > 1) values_.pop_front();
    times_.push_back(Clock::now());
    read_.notify_all();
    return v;
  }
  // Waits until the script has been read `n` times in all, within 10 s.
  bool wait_calls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, 10s, [&] { return times_.size() >= n; });
  }
  void set(std::vector<T> values) {
    std::lock_guard lock(mutex_);
    values_.assign(values.begin(), values.end());
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  // When the first call at or after call `from` was taken.
  std::optional<Clock::time_point> time_of(std::size_t call) const {
    std::lock_guard lock(mutex_);
    if (call >= times_.size()) return std::nullopt;
    return times_[call];
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  std::deque<T> values_;
  std::vector<Clock::time_point> times_;
};

class WorkGateTest : public ::testing::Test {
 public:  // the cases of a table set the readings
  Runtime rt;
  std::shared_ptr<Script<std::optional<bool>>> battery =
      std::make_shared<Script<std::optional<bool>>>(std::vector<std::optional<bool>>{false});
  std::shared_ptr<Script<std::optional<double>>> gpu =
      std::make_shared<Script<std::optional<double>>>(std::vector<std::optional<double>>{40.0});
  std::shared_ptr<Script<std::optional<double>>> cpu =
      std::make_shared<Script<std::optional<double>>>(std::vector<std::optional<double>>{5.0});
  std::optional<std::chrono::milliseconds> idle = 3600s;
  std::tm local{};  // a Sunday, 00:00
  std::shared_ptr<WorkGate> gate;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Clock::time_point, WorkState>> changes;  // guarded by mutex

  void TearDown() override {
    if (gate) rt.block_on(gate->stop());
  }

  WorkSources sources() {
    WorkSources s;
    s.on_battery = [b = battery] { return b->next(); };
    s.gpu_temperature = [g = gpu] { return g->next(); };
    s.cpu_load = [c = cpu] { return c->next(); };
    s.user_idle_time = [this] { return idle; };
    s.local_time = [this] { return local; };
    return s;
  }

  void start(WorkConditions c, WorkSources s, Clock::duration settle = 200ms) {
    WorkGate::Options o;
    o.check_interval = 5ms;
    o.settle = settle;
    o.on_change = [this](const WorkState& state, const WorkConditions&) {
      std::lock_guard lock(mutex);
      changes.emplace_back(Clock::now(), state);
      changed.notify_all();
    };
    gate = WorkGate::create(rt, std::move(c), std::move(s), o);
    gate->start();
  }

  // The first state after `after` changes that satisfies `ok`, within 10 s.
  std::optional<std::pair<Clock::time_point, WorkState>> wait_state(
      const std::function<bool(const WorkState&)>& ok, std::size_t after = 0) {
    std::unique_lock lock(mutex);
    std::optional<std::pair<Clock::time_point, WorkState>> found;
    changed.wait_for(lock, 10s, [&] {
      for (std::size_t i = after; i < changes.size(); ++i) {
        if (ok(changes[i].second)) {
          found = changes[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t change_count() {
    std::lock_guard lock(mutex);
    return changes.size();
  }
  // Waits until the script has been read `n` times in all (each reading is one whole check
  // after the one before has ended).
  template <class T>
  bool wait_calls(const Script<T>& s, std::size_t n) {
    return s.wait_calls(n);
  }
  // Waits until `s` has been read at `t` or later and twice more, so that the check of that
  // reading has ended as well.
  template <class T>
  bool read_past(const Script<T>& s, Clock::time_point t) {
    while (Clock::now() < t) {
      if (!s.wait_calls(s.calls() + 1)) return false;
    }
    return s.wait_calls(s.calls() + 2);
  }
};

auto reason_is(std::string reason) {
  return [reason](const WorkState& s) { return s.paused && s.reason == reason; };
}
auto working(const WorkState& s) { return !s.paused && s.reason.empty(); }

// The first reading applies at once: a node that starts on battery never takes a task.
TEST_F(WorkGateTest, EachConditionPausesWithItsReasonFromTheFirstReading) {
  struct Case {
    const char* name;
    std::function<void(WorkConditions&, WorkGateTest&)> set;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"outside the schedule",
       [](WorkConditions& c, WorkGateTest&) {
         c.schedule = std::vector<ScheduleWindow>{{{0, 1, 2, 3, 4}, 9 * 60, 17 * 60}};
       },
       kOutsideWorkHours},
      {"on battery",
       [](WorkConditions& c, WorkGateTest& t) {
         c.pause_on_battery = true;
         t.battery->set({true});
       },
       kOnBattery},
      {"in use",
       [](WorkConditions& c, WorkGateTest& t) {
         c.user_idle_minutes = 10;
         t.idle = 9min;
       },
       kComputerInUse},
      {"hot",
       [](WorkConditions& c, WorkGateTest& t) {
         c.max_gpu_temperature = 85;
         t.gpu->set({85.5});
       },
       "GPU above 85 °C"},
      {"busy",
       [](WorkConditions& c, WorkGateTest& t) {
         c.max_cpu_load = 80;
         t.cpu->set({97.0});
       },
       "CPU load above 80%"},
      {"the first of two, in order",
       [](WorkConditions& c, WorkGateTest& t) {
         c.pause_on_battery = true;
         c.max_cpu_load = 80;
         t.battery->set({true});
         t.cpu->set({97.0});
       },
       kOnBattery},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WorkConditions c;
    tc.set(c, *this);
    start(c, sources(), 1h);
    auto first = wait_state([](const WorkState&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->second.paused);
    EXPECT_FALSE(first->second.manual);
    EXPECT_EQ(first->second.reason, tc.reason);
    EXPECT_TRUE(first->second.since.has_value());
    EXPECT_TRUE(gate->paused());
    rt.block_on(gate->stop());
    gate.reset();
    changes.clear();
    battery->set({false});
    gpu->set({40.0});
    cpu->set({5.0});
    idle = 3600s;
  }
  // Within every limit the node works.
  WorkConditions all;
  all.schedule = std::vector<ScheduleWindow>{{{6}, 0, 1440}};
  all.pause_on_battery = true;
  all.user_idle_minutes = 10;
  all.max_gpu_temperature = 85;
  all.max_cpu_load = 80;
  const std::size_t read_before = battery->calls();
  start(all, sources(), 1h);
  // Two whole readings: the first has been applied.
  ASSERT_TRUE(wait_calls(*battery, read_before + 2));
  EXPECT_TRUE(working(gate->state()));
  EXPECT_TRUE(gate->state().since.has_value());
  EXPECT_TRUE(gate->state().unreadable.empty());
  // A node that starts working has nothing to tell.
  EXPECT_EQ(change_count(), 0u);
}

TEST_F(WorkGateTest, AReadingThatPassesChangesNothingAndOneThatHoldsCountsAfterTheSettleTime) {
  WorkConditions c;
  c.pause_on_battery = true;
  // One reading on battery among many on mains: a plug that wobbled.
  battery->set({false, false, true, false});
  start(c, sources(), 200ms);
  ASSERT_TRUE(wait_calls(*battery, 3));
  const auto blip = battery->time_of(2);
  ASSERT_TRUE(blip);
  // Long past the settle time after the blip, and two whole checks later.
  ASSERT_TRUE(read_past(*battery, *blip + 400ms));
  EXPECT_EQ(change_count(), 0u);
  EXPECT_FALSE(gate->paused());

  // On battery for good: the pause comes no sooner than the settle time after the first reading.
  const std::size_t before = battery->calls();
  battery->set({true});
  auto paused = wait_state(reason_is(kOnBattery));
  ASSERT_TRUE(paused);
  const auto first_true = battery->time_of(before);
  ASSERT_TRUE(first_true);
  EXPECT_GE(paused->first - *first_true, 200ms);
}

// A limit passed holds until the reading is back below it by the margin: the node's own work
// heats the card, and a limit without a margin would pause and resume it over and over.
TEST_F(WorkGateTest, HeatAndLoadResumeOnlyWellBelowTheirLimits) {
  WorkConditions c;
  c.max_gpu_temperature = 85;
  c.max_cpu_load = 50;
  gpu->set({90.0});
  start(c, sources(), 50ms);
  ASSERT_TRUE(wait_state(reason_is("GPU above 85 °C")));
  // Below the limit, within the margin: long past the settle time it still holds.
  const std::size_t before = gpu->calls();
  gpu->set({81.0});
  ASSERT_TRUE(wait_calls(*gpu, before + 1));
  const auto first_cool = gpu->time_of(before);
  ASSERT_TRUE(first_cool);
  ASSERT_TRUE(read_past(*gpu, *first_cool + 200ms));
  EXPECT_TRUE(gate->paused());
  EXPECT_EQ(change_count(), 1u);
  // 80 °C is the margin's edge: still hot; below it the node works again.
  gpu->set({79.9});
  const std::size_t seen = change_count();
  ASSERT_TRUE(wait_state(working, seen));

  // The same for the processor, with its margin of 10 points.
  const std::size_t at = change_count();
  cpu->set({51.0});
  ASSERT_TRUE(wait_state(reason_is("CPU load above 50%"), at));
  const std::size_t busy_at = change_count();
  cpu->set({41.0});
  const std::size_t calls = cpu->calls();
  ASSERT_TRUE(wait_calls(*cpu, calls + 1));
  const auto first_lower = cpu->time_of(calls);
  ASSERT_TRUE(first_lower);
  ASSERT_TRUE(read_past(*cpu, *first_lower + 200ms));
  EXPECT_EQ(change_count(), busy_at);
  cpu->set({39.0});
  ASSERT_TRUE(wait_state(working, busy_at));
}

// A low limit still lets go (the margin is at most a quarter of it); a reading that fails keeps
// the last answer, so one failed "nvidia-smi" neither ends a pause nor reports the card as
// unreadable; saving the same conditions again changes nothing.
TEST_F(WorkGateTest, LowLimitsLetGoFailedReadingsKeepTheLastAnswerAndTheSameConditionsStay) {
  WorkConditions c;
  c.max_cpu_load = 10;
  c.max_gpu_temperature = 80;
  cpu->set({11.0});
  start(c, sources(), 20ms);
  ASSERT_TRUE(wait_state(reason_is("CPU load above 10%")));
  cpu->set({7.0});  // below 10 - 2.5: a machine that is never quite idle works again
  ASSERT_TRUE(wait_state(working, change_count()));

  gpu->set({85.0});
  const std::size_t hot_at = change_count();
  ASSERT_TRUE(wait_state(reason_is("GPU above 80 °C"), hot_at));
  // Cooler but within the margin, and then no reading at all, for many settle times.
  const std::size_t paused_at = change_count();
  gpu->set({78.0, std::nullopt});
  const std::size_t calls = gpu->calls();
  ASSERT_TRUE(wait_calls(*gpu, calls + 2));
  const auto failing_since = gpu->time_of(calls + 1);
  ASSERT_TRUE(failing_since);
  ASSERT_TRUE(read_past(*gpu, *failing_since + 200ms));
  EXPECT_EQ(change_count(), paused_at);
  EXPECT_TRUE(gate->paused());
  EXPECT_TRUE(gate->state().unreadable.empty());

  // The same conditions saved again: still paused, the latch kept.
  gpu->set({78.0});
  const WorkState same = rt.block_on(gate->set_conditions(c));
  EXPECT_EQ(same.reason, "GPU above 80 °C");
  EXPECT_EQ(change_count(), paused_at);
}

TEST_F(WorkGateTest, TheOperatorsPauseComesFirstAndAResumeLeavesTheConditions) {
  WorkConditions c;
  c.pause_on_battery = true;
  battery->set({true});
  start(c, sources(), 50ms);
  ASSERT_TRUE(wait_state(reason_is(kOnBattery)));

  WorkState paused = gate->pause();
  EXPECT_TRUE(paused.paused);
  EXPECT_TRUE(paused.manual);
  EXPECT_EQ(paused.reason, kPausedByOperator);
  // Resuming ends the operator's pause only: the machine is still on battery.
  WorkState resumed = gate->resume();
  EXPECT_TRUE(resumed.paused);
  EXPECT_FALSE(resumed.manual);
  EXPECT_EQ(resumed.reason, kOnBattery);

  // Back on mains the node works, and the operator's pause still holds it when set.
  const std::size_t at = change_count();
  battery->set({false});
  ASSERT_TRUE(wait_state(working, at));
  EXPECT_FALSE(gate->paused());
  paused = gate->pause();
  EXPECT_EQ(paused.reason, kPausedByOperator);
  EXPECT_TRUE(gate->paused());
  ASSERT_TRUE(paused.since);
  EXPECT_TRUE(working(gate->resume()));
}

// A condition the machine cannot read pauses nothing and is reported, so the operator knows it
// has no effect here; new conditions apply at once.
TEST_F(WorkGateTest, ConditionsThatCannotBeReadAreReportedAndNewOnesApplyAtOnce) {
  WorkSources s = sources();
  s.user_idle_time = nullptr;                                  // no source on this machine
  s.gpu_temperature = [] { return std::optional<double>(); };  // no card answers
  start(WorkConditions(), s, 1h);

  WorkConditions c;
  c.user_idle_minutes = 5;
  c.max_gpu_temperature = 80;
  c.pause_on_battery = true;
  battery->set({std::nullopt});
  WorkState state = rt.block_on(gate->set_conditions(c));
  EXPECT_TRUE(working(state));
  EXPECT_EQ(state.unreadable,
            (std::vector<std::string>{"pauseOnBattery", "userIdleMinutes", "maxGpuTemperature"}));
  EXPECT_EQ(gate->conditions(), c);
  // Listeners are told too: the daemon warns, the window notes it beside the condition.
  auto told = wait_state([](const WorkState& s) { return !s.unreadable.empty(); });
  ASSERT_TRUE(told);
  EXPECT_EQ(told->second.unreadable, state.unreadable);

  // A settle time of an hour does not hold up the operator's own change.
  c.max_cpu_load = 10;
  cpu->set({50.0});
  state = rt.block_on(gate->set_conditions(c));
  EXPECT_TRUE(state.paused);
  EXPECT_EQ(state.reason, "CPU load above 10%");
}

TEST(WorkStateJson, CarriesTheStateAndTheConditionsForm) {
  WorkState s;
  s.paused = true;
  s.reason = kOnBattery;
  s.since = UtcTime(std::chrono::seconds(1'800'000'000));
  s.unreadable = {"userIdleMinutes"};
  WorkConditions c;
  c.pause_on_battery = true;
  const json j = work_state_json(s, c);
  EXPECT_EQ(j, json::parse(R"({"paused": true, "manual": false, "reason": "on battery power",
    "since": "2027-01-15T08:00:00+00:00", "unreadable": ["userIdleMinutes"],
    "conditions": {"schedule": null, "pauseOnBattery": true, "userIdleMinutes": null,
                   "maxCpuLoad": null, "maxGpuTemperature": null}})"));
  EXPECT_EQ(work_state_json(WorkState(), c)["reason"], nullptr);
  EXPECT_EQ(work_state_json(WorkState(), c)["since"], nullptr);
}

}  // namespace
}  // namespace zv
