#include "node/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/task.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectDelay, DoublesFromTheBaseSaturatesAndCaps) {
  const struct {
    std::uint64_t base, max;
    std::uint32_t max_retries, attempt;
    std::uint64_t expected;
  } cases[] = {
      {1000, 30000, 10, 0, 1000},
      {1000, 30000, 10, 4, 16000},
      {1000, 30000, 10, 5, 30000},
      {0, 30000, 10, 9, 0},
      {500, 100, 10, 0, 100},
      {1, UINT64_MAX, 100, 20, 1u << 20},
      {1, UINT64_MAX, 100, 63, 1u << 20},
      {UINT64_MAX / 2, UINT64_MAX, 10, 3, UINT64_MAX},
      // Past the configured attempts every wait is the longest one.
      {1000, 30000, 10, 10, 30000},
      {0, 30000, 10, 11, 30000},
      {1000, 30000, 0, 0, 30000},
  };
  for (const auto& c : cases) {
    ReconnectConfig rc;
    rc.base_delay = c.base;
    rc.max_delay = c.max;
    rc.max_retries = c.max_retries;
    EXPECT_EQ(reconnect_delay_ms(rc, c.attempt), c.expected) << c.base << " " << c.attempt;
  }
}

TEST(ReconnectDelay, JitterSpreadsEachWaitByAFifthEitherWay) {
  EXPECT_EQ(jittered(1000, 0.0), 800ms);
  EXPECT_EQ(jittered(1000, 0.5), 1000ms);
  using Ms = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Ms(jittered(1000, 0.999999)).count(), 1200, 0.01);
  EXPECT_EQ(jittered(0, 0.7), 0ms);
  // An absurd configured delay stays a finite wait.
  EXPECT_EQ(jittered(UINT64_MAX, 1.0), std::chrono::hours(24));
}

struct EpisodeLog {
  std::vector<std::uint32_t> attempts;
  std::vector<std::size_t> budget_spent_after;  // attempts made when the budget ran out
};

Awaitable<void> run(ReconnectConfig rc, std::uint32_t first, std::uint32_t succeed_at,
                    EpisodeLog* log) {
  ReconnectEpisode e;
  e.config = rc;
  e.first_attempt = first;
  e.random = [] { return 0.5; };
  e.attempt = [log, succeed_at](std::uint32_t n) -> Awaitable<bool> {
    log->attempts.push_back(n);
    co_return n == succeed_at;
  };
  e.budget_spent = [log] { log->budget_spent_after.push_back(log->attempts.size()); };
  co_await run_reconnect_episode(std::move(e));
}

// The configured attempts are a budget for the event, not for the episode: it says once that
// they are spent and goes on until an attempt succeeds.
TEST(ReconnectEpisode, SaysOnceThatTheBudgetIsSpentAndGoesOn) {
  Runtime rt;
  ReconnectConfig rc;
  rc.base_delay = 1;
  rc.max_delay = 2;
  const struct {
    std::uint32_t max_retries, first, succeed_at;
    std::vector<std::uint32_t> attempts;
    std::vector<std::size_t> budget_spent_after;
  } cases[] = {
      {3, 0, 6, {0, 1, 2, 3, 4, 5, 6}, {3}},
      {3, 0, 1, {0, 1}, {}},
      {0, 0, 2, {0, 1, 2}, {0}},  // no attempt is made before it says so
      {3, 2, 4, {2, 3, 4}, {1}},  // an episode that starts later in the back-off
      {3, 5, 6, {5, 6}, {}},
  };
  for (const auto& c : cases) {
    rc.max_retries = c.max_retries;
    EpisodeLog log;
    rt.block_on(run(rc, c.first, c.succeed_at, &log));
    EXPECT_EQ(log.attempts, c.attempts) << c.max_retries << " " << c.first;
    EXPECT_EQ(log.budget_spent_after, c.budget_spent_after) << c.max_retries << " " << c.first;
  }
}

TEST(ReconnectEpisode, AStoppedEpisodeMakesNoFurtherAttempt) {
  Runtime rt;
  ReconnectConfig rc;
  rc.base_delay = 50;
  rc.max_delay = 50;
  EpisodeLog log;
  auto task = spawn(rt.executor(), run(rc, 0, UINT32_MAX, &log), "episode");
  task.stop();
  ASSERT_TRUE(task.join(5000ms));
  EXPECT_TRUE(log.attempts.empty());
}

}  // namespace
}  // namespace zv
