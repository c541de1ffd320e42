// The daemon under a service manager: the notifications a manager reads from its socket, and
// the journal priorities of its lines. The real daemon runs as a child process against the
// development backend and engine, with a notification socket of the test's own.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "daemon/service_manager.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/json.h"
#include "tests/support/daemon_process.h"
#include "tests/support/files.h"
#include "tests/support/refused_address.h"
#include "tests/support/temp_dir.h"

namespace zv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A datagram socket bound where a manager's would be; collects what arrives.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "cannot bind " << path;
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Reads datagrams until one holds `text`, or `limit` passes; true when one did.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = seen_; i < messages_.size(); ++i) {
        if (messages_[i].find(text) != std::string::npos) {
          seen_ = i + 1;
          return true;
        }
      }
      seen_ = messages_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) messages_.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
  std::size_t seen_ = 0;
};

// Sets (or, for nullopt, removes) process environment variables and puts them back after.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Vars saved_;
};

TEST(DaemonService, TellsTheManagerItIsReadyAliveAndStoppingAndLogsWithPriorities) {
  TempDir dir("zv-daemon-service");
  Runtime rt;
  devnet::FakeBackend backend(rt.executor());
  devnet::FakeEngine engine(rt.executor());
  const json config{{"backendUrl", backend.base_url()},
                    {"wsUrl", backend.ws_base_url()},
                    {"nodeName", "Node-service"},
                    {"aiEngine", {{"provider", "ollama"}, {"ollamaUrl", engine.base_url()}}}};
  std::ofstream(dir.path() / "config.json") << config.dump();
  const fs::path log = dir.path() / "daemon.log";
  std::ofstream(log).flush();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);

  NotifySocket manager(dir.path() / "notify");
  testing::DaemonProcess daemon(
      ZV_DAEMON_PROGRAM, {"--config", (dir.path() / "config.json").string(), "--drain", "5"}, log,
      {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(),
       "NOTIFY_SOCKET=" + (dir.path() / "notify").string(), "WATCHDOG_USEC=200000",
       "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  ASSERT_TRUE(daemon.started());

  ASSERT_TRUE(manager.wait_for("READY=1", 30s));
  EXPECT_NE(manager.messages().back().find("\nSTATUS=running as node "), std::string::npos)
      << manager.messages().back();
  // Alive, again and again, at half the interval the manager asked for.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 5s)) << i;

  // A dropped connection and its return show in the status.
  backend.drop_connections();
  EXPECT_TRUE(manager.wait_for("STATUS=disconnected from the backend, reconnecting", 10s));
  EXPECT_TRUE(manager.wait_for("STATUS=connected to the backend", 15s));

  daemon.signal(SIGTERM);
  EXPECT_TRUE(manager.wait_for("STOPPING=1", 10s));
  EXPECT_EQ(daemon.wait_exit(20s), std::optional<int>(0));

  // Every line carries its priority, since standard error was the stream the journal named.
  const std::string text = testing::read_file(log);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf - at));
    at = lf == std::string::npos ? text.size() : lf + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  auto has = [&](const std::string& line) {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  };
  for (const auto& l : lines) {
    ASSERT_GE(l.size(), 3u) << l;
    EXPECT_TRUE(l[0] == '<' && l[1] >= '3' && l[1] <= '6' && l[2] == '>') << l;
  }
  EXPECT_TRUE(has("<6>connected to the backend")) << text;
  EXPECT_TRUE(has("<5>stopped")) << text;
  bool warned = false;
  for (const auto& l : lines) warned = warned || l.rfind("<4>disconnected (", 0) == 0;
  EXPECT_TRUE(warned) << text;
}

// A start that fails tells the manager and the log why: the request and its cause, not the
// request alone.
TEST(DaemonService, AFailedStartGivesItsCauseInTheStatusAndTheLog) {
  TempDir dir("zv-daemon-start-failure");
  Runtime rt;
  const std::string refused = testing::refused_base_url(rt.executor());
  const json config{{"backendUrl", refused},
                    {"wsUrl", "ws" + refused.substr(4)},
                    {"nodeName", "Node-refused"}};
  std::ofstream(dir.path() / "config.json") << config.dump();
  const fs::path log = dir.path() / "daemon.log";
  NotifySocket manager(dir.path() / "notify");
  testing::DaemonProcess daemon(
      ZV_DAEMON_PROGRAM, {"--config", (dir.path() / "config.json").string()}, log,
      {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + dir.path().string(),
       "NOTIFY_SOCKET=" + (dir.path() / "notify").string()});
  ASSERT_TRUE(daemon.started());
  EXPECT_EQ(daemon.wait_exit(30s), std::optional<int>(1));
  const std::string why = "POST " + refused + "/api/v1/nodes/register: ";
  ASSERT_TRUE(manager.wait_for("STATUS=start failed: " + why, 5s));
  EXPECT_NE(manager.messages().back().find("connection refused"), std::string::npos)
      << manager.messages().back();
  const std::string text = testing::read_file(log);
  const auto line = text.find("zorventis-agentd: " + why);
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find("connection refused", line), std::string::npos) << text;
}

TEST(DaemonService, ReadsTheManagersAddressAndWatchdogAndHidesThemFromChildren) {
  const struct {
    const char* name;
    const char* socket;
    const char* usec;
    std::string pid;
    bool enabled;
    std::optional<std::chrono::microseconds> watchdog;
  } cases[] = {
      {"a path", "/run/notify", "30000000", "", true, 30s},
      {"an abstract name", "@notify/1", "1000", std::to_string(::getpid()), true, 1ms},
      {"the watchdog of another process", "/run/notify", "1000", "1", true, std::nullopt},
      {"no watchdog", "/run/notify", nullptr, "", true, std::nullopt},
      {"a relative path", "run/notify", "1000", "", false, std::nullopt},
      {"no manager", nullptr, "1000", "", false, std::nullopt},
      {"a name too long", nullptr, nullptr, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string socket = c.socket != nullptr ? c.socket : "";
    if (std::string_view(c.name) == "a name too long") socket = "/" + std::string(200, 'x');
    auto value = [](const std::string& v) {
      return v.empty() ? std::nullopt : std::optional<std::string>(v);
    };
    ScopedEnv env({{"NOTIFY_SOCKET", value(socket)},
                   {"WATCHDOG_USEC", value(c.usec != nullptr ? c.usec : "")},
                   {"WATCHDOG_PID", value(c.pid)}});
    const ServiceManager m = ServiceManager::from_environment();
    EXPECT_EQ(m.enabled(), c.enabled) << c.name;
    EXPECT_EQ(m.watchdog_interval(), c.watchdog) << c.name;
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << c.name;
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr) << c.name;
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr) << c.name;
  }
  EXPECT_EQ(ServiceManager::status("two\nlines\r"), "two lines ");
}

TEST(DaemonLog, LinesCarryTheirPriorityOnlyForTheJournal) {
  EXPECT_EQ(LineWriter(true).format(Priority::kWarning, "disconnected"), "<4>disconnected\n");
  EXPECT_EQ(LineWriter(true).format(Priority::kErr, "x"), "<3>x\n");
  EXPECT_EQ(LineWriter(false).format(Priority::kWarning, "disconnected"), "disconnected\n");
  // JOURNAL_STREAM counts only when it names this process's standard error.
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string here = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const struct {
    const char* value;
    bool journal;
  } cases[] = {{"1:1", false}, {"", false}, {"x:y", false}, {nullptr, false}, {"", true}};
  for (const auto& c : cases) {
    const std::string value = c.journal ? here : (c.value != nullptr ? c.value : "");
    ScopedEnv env({{"JOURNAL_STREAM", c.value != nullptr || c.journal
                                          ? std::optional<std::string>(value)
                                          : std::nullopt}});
    EXPECT_EQ(LineWriter().journal(), c.journal) << value;
  }
}

}  // namespace
}  // namespace zv::daemon
