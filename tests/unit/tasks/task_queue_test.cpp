#include "tasks/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/tasks.h"

namespace zv {
namespace {

using Counts = std::pair<std::size_t, std::size_t>;        // (pending, running)
using Counters = std::pair<std::uint64_t, std::uint64_t>;  // (completed, failed)

TaskData queued(std::string id, std::uint8_t priority = 0) {
  TaskData t = testing::task("completion", json{{"prompt", "for " + id}});
  t.task_id = std::move(id);
  t.priority = priority;
  return t;
}

// Takes every waiting task, in the order the queue hands them out.
std::vector<std::string> drain(TaskQueue& q) {
  std::vector<std::string> ids;
  while (auto next = q.take_next()) ids.push_back(next->task_id);
  return ids;
}

TEST(TaskQueueTest, HoldsTwiceTheLimitWaitingAndRunningTogether) {
  const struct {
    std::uint64_t limit;
    std::uint64_t effective_limit;  // 0 counts as 1
    std::size_t running;            // of the tasks that fill the queue, how many run
    const char* refusal;
  } cases[] = {
      {0, 1, 0, "queue full (2/2 capacity)"}, {0, 1, 1, "queue full (2/2 capacity)"},
      {1, 1, 2, "queue full (2/2 capacity)"}, {3, 3, 0, "queue full (6/6 capacity)"},
      {3, 3, 2, "queue full (6/6 capacity)"}, {3, 3, 6, "queue full (6/6 capacity)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", running " + std::to_string(c.running));
    TaskQueue q(c.limit);
    EXPECT_EQ(q.limit(), c.effective_limit);
    const std::size_t capacity = 2 * c.effective_limit;
    ASSERT_EQ(q.capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      ASSERT_TRUE(q.enqueue(queued("t" + std::to_string(i))).ok()) << i;
    }
    for (std::size_t i = 0; i < c.running; ++i) q.mark_running(*q.take_next());
    ASSERT_EQ(q.counts(), Counts(capacity - c.running, c.running));

    auto refused = q.enqueue(queued("one too many", 255));  // priority does not make room
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain(), c.refusal);
    const auto waiting = drain(q);
    EXPECT_EQ(waiting.size(), capacity - c.running);
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), "one too many"), 0);
  }
}

// A finished task makes room for exactly one more, whether it succeeded or failed.
TEST(TaskQueueTest, AFinishedTaskMakesRoomForOneMore) {
  for (bool succeeded : {true, false}) {
    TaskQueue q(1);
    ASSERT_TRUE(q.enqueue(queued("a")).ok());
    ASSERT_TRUE(q.enqueue(queued("b")).ok());
    q.mark_running(*q.take_next());
    ASSERT_FALSE(q.enqueue(queued("c")).ok());
    q.finish("a", succeeded);
    EXPECT_TRUE(q.enqueue(queued("c")).ok());
    EXPECT_FALSE(q.enqueue(queued("d")).ok());
    EXPECT_EQ(q.counts(), Counts(2, 0));
  }
}

// The running table is filled by the workers, not through the queue: a table that already holds
// more than the capacity still refuses, and the message gives what is really in use.
TEST(TaskQueueTest, UseBeyondTheCapacityStillRefusesAndIsReportedAsItIs) {
  TaskQueue q(1);
  for (const char* id : {"a", "b", "c"}) q.mark_running(queued(id));
  auto refused = q.enqueue(queued("d"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "queue full (3/2 capacity)");
  EXPECT_EQ(q.counts(), Counts(0, 3));
}

TEST(TaskQueueTest, HigherPriorityGoesFirstAndEqualPrioritiesKeepTheirArrivalOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::uint8_t>> arrivals;  // (id, priority)
    std::vector<std::string> taken;
  } cases[] = {
      {"all equal", {{"a", 0}, {"b", 0}, {"c", 0}}, {"a", "b", "c"}},
      {"rising", {{"a", 1}, {"b", 2}, {"c", 3}}, {"c", "b", "a"}},
      {"falling", {{"a", 3}, {"b", 2}, {"c", 1}}, {"a", "b", "c"}},
      {"mixed",
       {{"a", 0}, {"b", 5}, {"c", 255}, {"d", 5}, {"e", 0}, {"f", 255}, {"g", 4}},
       {"c", "f", "b", "d", "g", "a", "e"}},
  };
  for (const auto& c : cases) {
    TaskQueue q(8);
    for (const auto& [id, priority] : c.arrivals) ASSERT_TRUE(q.enqueue(queued(id, priority)).ok());
    EXPECT_EQ(drain(q), c.taken) << c.name;
    EXPECT_EQ(q.counts(), Counts(0, 0)) << c.name;
  }
}

// A task arriving while others wait is placed among them by the same rule, and comes out whole.
TEST(TaskQueueTest, ALaterArrivalIsPlacedAmongTheTasksStillWaiting) {
  TaskQueue q(8);
  ASSERT_TRUE(q.enqueue(queued("a", 1)).ok());
  ASSERT_TRUE(q.enqueue(queued("b", 1)).ok());
  ASSERT_EQ(q.take_next()->task_id, "a");
  ASSERT_TRUE(q.enqueue(queued("c", 1)).ok());
  ASSERT_TRUE(q.enqueue(queued("d", 2)).ok());
  ASSERT_TRUE(q.enqueue(queued("e", 0)).ok());

  auto first = q.take_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->task_id, "d");
  EXPECT_EQ(first->priority, 2);
  EXPECT_EQ(first->task_type, "completion");
  EXPECT_EQ(first->model_name, testing::kTaskModel);
  EXPECT_EQ(first->request_data, (json{{"prompt", "for d"}}));
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "c", "e"}));
  EXPECT_FALSE(q.take_next().has_value());
}

// Outcomes are counted only for tasks in the running table, so a task id counts once however
// often it finishes, and a task that never ran counts nothing.
TEST(TaskQueueTest, FinishCountsOnlyWhatWasRunning) {
  enum class Do { kEnqueue, kRun, kSucceed, kFail };
  struct Step {
    Do what;
    const char* id;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    Counts counts;
    Counters counters;
  } cases[] = {
      {"a success", {{Do::kRun, "a"}, {Do::kSucceed, "a"}}, {0, 0}, {1, 0}},
      {"a failure", {{Do::kRun, "a"}, {Do::kFail, "a"}}, {0, 0}, {0, 1}},
      {"finished twice", {{Do::kRun, "a"}, {Do::kSucceed, "a"}, {Do::kFail, "a"}}, {0, 0}, {1, 0}},
      {"run twice, finished twice",
       {{Do::kRun, "a"}, {Do::kRun, "a"}, {Do::kSucceed, "a"}, {Do::kSucceed, "a"}},
       {0, 0},
       {1, 0}},
      {"run again after finishing",
       {{Do::kRun, "a"}, {Do::kSucceed, "a"}, {Do::kRun, "a"}, {Do::kFail, "a"}},
       {0, 0},
       {1, 1}},
      {"never ran", {{Do::kSucceed, "a"}, {Do::kFail, "b"}}, {0, 0}, {0, 0}},
      {"another id", {{Do::kRun, "a"}, {Do::kSucceed, "b"}}, {0, 1}, {0, 0}},
      {"ids match exactly",
       {{Do::kRun, "a"}, {Do::kSucceed, "A"}, {Do::kSucceed, "a "}, {Do::kSucceed, ""}},
       {0, 1},
       {0, 0}},
      {"still waiting", {{Do::kEnqueue, "a"}, {Do::kSucceed, "a"}}, {1, 0}, {0, 0}},
      {"several",
       {{Do::kRun, "a"},
        {Do::kRun, "b"},
        {Do::kRun, "c"},
        {Do::kSucceed, "b"},
        {Do::kFail, "a"},
        {Do::kSucceed, "c"}},
       {0, 0},
       {2, 1}},
  };
  for (const auto& c : cases) {
    TaskQueue q(4);
    for (const auto& step : c.steps) {
      switch (step.what) {
        case Do::kEnqueue:
          ASSERT_TRUE(q.enqueue(queued(step.id)).ok()) << c.name;
          break;
        case Do::kRun:
          q.mark_running(queued(step.id));
          break;
        case Do::kSucceed:
        case Do::kFail:
          q.finish(step.id, step.what == Do::kSucceed);
          break;
      }
    }
    EXPECT_EQ(q.counts(), c.counts) << c.name;
    EXPECT_EQ(q.counters(), c.counters) << c.name;
  }
}

// The table shares the worker's record: marking the same id again replaces the entry (the old
// record is let go, not kept beside the new one), and finishing lets go of it.
TEST(TaskQueueTest, MarkingAnIdAgainReplacesItsRecord) {
  TaskQueue q(1);
  auto first = std::make_shared<const TaskData>(queued("a", 1));
  auto second = std::make_shared<const TaskData>(queued("a", 2));
  q.mark_running(first);
  EXPECT_EQ(first.use_count(), 2);
  q.mark_running(second);
  EXPECT_EQ(q.counts(), Counts(0, 1));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 2);
  q.finish("a", true);
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(q.counts(), Counts(0, 0));
}

// Runs `body(t)` for t in [0, n) on n threads that start together; returns when all have ended.
void on_threads(int n, const std::function<void(int)>& body) {
  std::latch start(n);
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&start, &body, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
}

// Many threads at once, enqueuing and then finishing: the capacity holds and every task is
// counted exactly once.
TEST(TaskQueueTest, ConcurrentUseKeepsTheCapacityAndCountsEachTaskOnce) {
  constexpr int kThreads = 4;
  TaskQueue q(128);
  // Together the threads offer more tasks than fit.
  const int offered = static_cast<int>(q.capacity()) / kThreads + 10;
  std::atomic<std::size_t> accepted{0};
  on_threads(kThreads, [&](int t) {
    for (int i = 0; i < offered; ++i) {
      if (q.enqueue(queued(std::to_string(t) + "-" + std::to_string(i))).ok()) ++accepted;
    }
  });
  EXPECT_EQ(accepted.load(), q.capacity());
  EXPECT_EQ(q.counts(), Counts(q.capacity(), 0));

  std::vector<std::string> ids;
  while (auto next = q.take_next()) {
    ids.push_back(next->task_id);
    q.mark_running(*next);
  }
  ASSERT_EQ(ids.size(), q.capacity());
  // Every thread finishes every task: each id still counts once, as a success or a failure.
  on_threads(kThreads, [&](int t) {
    for (const auto& id : ids) q.finish(id, t % 2 == 0);
  });
  const auto [completed, failed] = q.counters();
  EXPECT_EQ(completed + failed, q.capacity());
  EXPECT_EQ(q.counts(), Counts(0, 0));
}

// start_next is what the workers run by: never more than the limit at once, best first, each
// with the message it came in, and the queue is idle only once every started worker is done.
TEST(TaskQueueTest, StartNextRunsAtMostTheLimitBestFirstAndIdleWaitsForTheWorkers) {
  TaskQueue q(2);
  auto source = std::make_shared<const InboundMessage>();
  ASSERT_TRUE(q.enqueue(queued("low", 1)).ok());
  ASSERT_TRUE(q.enqueue(queued("high", 9), source).ok());
  ASSERT_TRUE(q.enqueue(queued("mid", 5)).ok());
  EXPECT_FALSE(q.idle());

  auto first = q.start_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->task->task_id, "high");
  EXPECT_EQ(first->source, source);
  auto second = q.start_next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->task->task_id, "mid");
  EXPECT_EQ(second->source, nullptr);
  EXPECT_FALSE(q.start_next().has_value());  // two run: the limit
  EXPECT_EQ(q.counts(), (Counts{1, 2}));

  q.finish("high", true);
  auto third = q.start_next();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->task->task_id, "low");
  q.finish("mid", true);
  q.finish("low", false);
  EXPECT_EQ(q.counters(), (Counters{2, 1}));
  // Finished, but the workers have not yet sent their last messages.
  EXPECT_FALSE(q.idle());
  for (int i = 0; i < 3; ++i) q.worker_done();
  EXPECT_TRUE(q.idle());
}

TEST(TaskQueueTest, CapacitySaturatesForAnAbsurdLimit) {
  EXPECT_EQ(TaskQueue(UINT64_MAX).capacity(), UINT64_MAX);
  EXPECT_EQ(TaskQueue(std::uint64_t{1} << 63).capacity(), UINT64_MAX);
  EXPECT_EQ(TaskQueue(3).capacity(), 6u);
  TaskQueue huge(std::uint64_t{1} << 63);
  EXPECT_TRUE(huge.enqueue(queued("fits")).ok());
}

}  // namespace
}  // namespace zv
