#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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

// Whether process `pid` still runs (a zombie waiting for its parent no longer does).
bool still_running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.find(") ");
  return state != std::string::npos && line[state + 2] != 'Z';
}

// Every run has a limit, and when it passes the program goes with whatever it started: one
// that never ends, one that closed its output and lingers, one whose child holds the output.
TEST(Process, ATimeLimitKillsTheProgramAndWhatItStarted) {
  const testing::TempDir dir("zv-limit");
  const std::string pid_file = dir.path() / "child";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"runs on", {"-c", "sleep 30"}},
      {"closes its output and lingers", {"-c", "exec >&-; sleep 30"}},
      {"leaves a child holding the output",
       {"-c", "sleep 30 & echo $! > \"$0\"; exit 0", pid_file}},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process("sh", c.args, o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is_timeout()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
  std::string child;
  std::ifstream(pid_file) >> child;
  ASSERT_FALSE(child.empty());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (still_running(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(still_running(child));
}

// A program we start gets none of our descriptors: one that outlives us (an engine started in
// the background) would otherwise hold our sockets and listening ports open.
TEST(Process, ProgramsInheritNoDescriptorBeyondTheStandardOnes) {
  const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  const std::string check =
      "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
  auto r = run_process("sh", {"-c", check});
  close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "closed\n");
}

// Variables hidden from children are left out of every program started afterwards; the rest
// of the environment is passed on.
TEST(Process, HiddenVariablesNeverReachAProgram) {
  setenv("ZV_TEST_SECRET", "s3cret", 1);
  setenv("ZV_TEST_SECRET_NOT", "shown", 1);  // shares the hidden name's start only
  hide_from_children({"ZV_TEST_SECRET"});
  auto r = run_process(
      "sh", {"-c", "echo \"${ZV_TEST_SECRET-unset} ${ZV_TEST_SECRET_NOT-unset} ${PATH:+path}\""});
  unsetenv("ZV_TEST_SECRET");
  unsetenv("ZV_TEST_SECRET_NOT");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, "unset shown path\n");
}

// Proxy variables can hold a proxy's password: a helper that never reaches the network does not
// get them, a program that does (the engine, started detached) does.
TEST(Process, ProxyVariablesReachOnlyProgramsThatUseTheNetwork) {
  const std::pair<const char*, const char*> set[] = {
      {"https_proxy", "http://u:p@proxy:3128"},
      {"HTTP_PROXY", "http://u:p@proxy:3128"},
      {"No_Proxy", ".corp"},
      {"ZV_TEST_PROXY_NOT", "kept"},
      {"ZV_TEST_SOCKS_proxy", "socks5://x"},
  };
  for (const auto& [name, value] : set) setenv(name, value, 1);
  const std::string show =
      "echo \"${https_proxy-unset} ${HTTP_PROXY-unset} ${No_Proxy-unset} "
      "${ZV_TEST_PROXY_NOT-unset} ${ZV_TEST_SOCKS_proxy-unset}\"";
  auto local = run_process("sh", {"-c", show});
  RunOptions networked;
  networked.uses_network = true;
  auto online = run_process("sh", {"-c", show}, networked);

  const testing::TempDir dir("zv-detached-env");
  const std::string fifo = dir.path() / "env";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const bool started = start_detached("sh", {"-c", show + " > \"$0\"", fifo}).ok();
  for (const auto& [name, value] : set) unsetenv(name);
  ASSERT_TRUE(started);
  std::string detached;
  for (;;) {  // until the writer closes the pipe
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10'000), 1);
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) detached.append(buf, static_cast<std::size_t>(n));
    if (n == 0 && !detached.empty()) break;
  }
  close(fd);

  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->stdout_text, "unset unset unset kept unset\n");
  ASSERT_TRUE(online.ok());
  const std::string all = "http://u:p@proxy:3128 http://u:p@proxy:3128 .corp kept socks5://x\n";
  EXPECT_EQ(online->stdout_text, all);
  EXPECT_EQ(detached, all);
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
