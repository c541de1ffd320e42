#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/sysprobe.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesStandardOutputAndTheExitStatus) {
  // Arguments reach the program as they are: no shell sees them.
  auto echo = run_process("printf", {"%s|", "a b", "$(id)", ";rm"});
  ASSERT_TRUE(echo.ok()) << echo.error().chain();
  EXPECT_EQ(echo->exit_code, 0);
  EXPECT_EQ(echo->stdout_text, "a b|$(id)|;rm|");

  auto failing = run_process("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->exit_code, 3);
  EXPECT_EQ(failing->stdout_text, "out\n");

  auto missing = run_process("zv-no-such-program-here", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().top(), "running zv-no-such-program-here");
}

TEST(Process, ATimeLimitKillsTheProgram) {
  RunOptions o;
  o.timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process("sleep", {"30"}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, DetachedProgramsRunOnTheirOwn) {
  const testing::TempDir dir("zv-detached");
  const std::string fifo = dir.path() / "signal";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, without blocking, so the poll below waits for the writer.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(start_detached("sh", {"-c", "echo ran > \"$0\"", fifo}).ok());
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10'000), 1);
  char buf[8] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ran\n");
  close(fd);
  EXPECT_FALSE(start_detached("zv-no-such-program-here", {}).ok());
}

TEST(SystemProbe, ReadsPlausibleFiguresFromThisMachine) {
  auto probe = make_system_probe();
  EXPECT_GE(probe->logical_cpus(), 1u);
  auto cpus = probe->cpu_times();
  ASSERT_TRUE(cpus.ok());
  EXPECT_EQ(cpus->size(), probe->logical_cpus());
  auto mem = probe->memory();
  ASSERT_TRUE(mem.ok());
  EXPECT_GT(mem->total_bytes, mem->used_bytes);
  EXPECT_TRUE(probe->load_averages().ok());
  EXPECT_TRUE(probe->uptime_seconds().ok());
  EXPECT_TRUE(probe->host_name().has_value());
  EXPECT_DOUBLE_EQ(cpu_usage_percent({10, 100}, {60, 200}), 50.0);
  EXPECT_DOUBLE_EQ(cpu_usage_percent({10, 100}, {10, 100}), 0.0);
}

}  // namespace
}  // namespace zv
