// The real daemon with --metrics-listen, as a child process against the development backend
// and engine: its scrape tells what the backend saw it do, and an address it cannot serve stops
// it at once with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/timeout.h"
#include "tests/support/daemon_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devnet::TaskOrder;
using devnet::TaskStatus;
using testing::TempDir;

// The daemon as a child with the test's home as its only environment.
class Daemon : public testing::DaemonProcess {
 public:
  Daemon(const fs::path& home, const fs::path& log, std::vector<std::string> args)
      : DaemonProcess(ZV_DAEMON_PROGRAM, std::move(args), log,
                      {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string()}) {}
};

// Polls `check` every 20 ms until it gives a value or `limit` passes.
template <class F>
auto poll(F check, std::chrono::milliseconds limit) -> decltype(check()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto v = check()) return v;
    if (std::chrono::steady_clock::now() > deadline) return {};
    ::usleep(20'000);
  }
}

// The sample lines of a scrape by series ("name{labels}" or "name").
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(at, lf - at);
    at = lf + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

double resident_bytes_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  double size = 0;
  double resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

TEST(DaemonService, ServesMetricsThatMatchWhatTheNodeDid) {
  TempDir dir("zv-daemon-metrics");
  Runtime rt;
  devnet::FakeBackend backend(rt.executor());
  devnet::FakeEngine engine(rt.executor());
  const std::string model = devnet::FakeEngine::default_models().front().name;
  const json config{{"backendUrl", backend.base_url()},
                    {"wsUrl", backend.ws_base_url()},
                    {"nodeName", "Node-metrics"},
                    {"heartbeatInterval", 1},
                    {"aiEngine", {{"provider", "ollama"}, {"ollamaUrl", engine.base_url()}}}};
  std::ofstream(dir.path() / "config.json") << config.dump();
  const fs::path log = dir.path() / "daemon.log";
  Daemon daemon(dir.path(), log,
                {"--config", (dir.path() / "config.json").string(), "--drain", "5",
                 "--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(daemon.pid(), 0);

  // Port 0 takes any free port; the log names the one taken.
  const std::string marker = "serving metrics at ";
  const auto url = poll(
      [&]() -> std::optional<std::string> {
        const std::string text = testing::read_file(log);
        const auto at = text.find(marker + "http://127.0.0.1:");
        if (at == std::string::npos) return std::nullopt;
        const auto from = at + marker.size();
        return text.substr(from, text.find('\n', from) - from);
      },
      30s);
  ASSERT_TRUE(url.has_value()) << testing::read_file(log);
  ASSERT_TRUE(backend.wait_until([&] { return backend.open_connection_count() == 1; }, 30s))
      << testing::read_file(log);

  // Two tasks complete and one fails on an engine error.
  engine.script("/api/generate", devnet::Scripted::with_status(500));
  std::vector<std::string> ids;
  ids.push_back(backend.submit_task(TaskOrder("completion", model, json{{"prompt", "fails"}})));
  ASSERT_TRUE(backend.wait_for_task(ids[0], TaskStatus::kFailed, 10s).has_value());
  ids.push_back(backend.submit_task(TaskOrder("completion", model, json{{"prompt", "one"}})));
  ids.push_back(backend.submit_task(TaskOrder(
      "chat", model, json{{"messages", json::array({{{"role", "user"}, {"content", "two"}}})}})));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_TRUE(backend.wait_for_task(ids[i], TaskStatus::kCompleted, 10s).has_value()) << i;
  }

  Runtime client_rt;
  HttpClient http(client_rt.executor());
  const auto series = [&](const std::string& type, const char* outcome) {
    return "zorventis_node_tasks_total{model=\"" + model + "\",outcome=\"" + outcome +
           "\",type=\"" + type + "\"}";
  };
  // Scraped once every task has ended and the engine has been checked.
  const auto text = poll(
      [&]() -> std::optional<std::string> {
        auto answer = client_rt.block_on(http.get(*url));
        if (!answer || answer->status != 200) return std::nullopt;
        auto s = samples(answer->body);
        if (s[series("chat", "completed")] != 1 || s["zorventis_node_tasks_running"] != 0 ||
            s["zorventis_node_engine_reachable"] != 1 ||
            s["zorventis_node_heartbeats_acknowledged_total"] < 1) {
          return std::nullopt;
        }
        return answer->body;
      },
      20s);
  ASSERT_TRUE(text.has_value());
  const double rss_now = resident_bytes_of(daemon.pid());
  auto s = samples(*text);

  // The outcomes, by type and model, as the backend recorded them.
  std::map<std::string, double> expected;
  double engine_seconds = 0;
  for (const auto& id : ids) {
    const auto t = backend.task(id);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->model_name, model);
    if (t->reached(TaskStatus::kAccepted)) expected[series(t->task_type, "accepted")] += 1;
    if (t->status == TaskStatus::kCompleted) expected[series(t->task_type, "completed")] += 1;
    if (t->status == TaskStatus::kFailed) expected[series(t->task_type, "failed")] += 1;
    engine_seconds += static_cast<double>(t->processing_time_ms.value_or(0)) / 1000;
  }
  std::map<std::string, double> tasks;
  for (const auto& [name, value] : s) {
    if (name.rfind("zorventis_node_tasks_total{", 0) == 0) tasks[name] = value;
  }
  EXPECT_EQ(tasks, expected) << *text;
  EXPECT_EQ(expected[series("completion", "failed")], 1);
  double engine_sum = 0;
  double engine_count = 0;
  double task_count = 0;
  for (const char* type : {"completion", "chat"}) {
    const std::string label = std::string("{type=\"") + type + "\"}";
    engine_sum += s["zorventis_node_engine_duration_seconds_sum" + label];
    engine_count += s["zorventis_node_engine_duration_seconds_count" + label];
    task_count += s["zorventis_node_task_duration_seconds_count" + label];
  }
  EXPECT_NEAR(engine_sum, engine_seconds, 1e-6);
  EXPECT_EQ(engine_count, 3);
  EXPECT_EQ(task_count, 3);
  EXPECT_EQ(s["zorventis_node_tasks_running"], 0);

  // The connection as the backend saw it: one, still open.
  EXPECT_EQ(backend.connections().size(), 1u);
  EXPECT_EQ(s["zorventis_node_connected"], 1);
  EXPECT_EQ(s["zorventis_node_connects_total"], 1);
  EXPECT_EQ(s["zorventis_node_disconnects_total"], 0);
  EXPECT_EQ(s["zorventis_node_engine_reachable"], 1);

  // Heartbeats: every one the backend received was counted as sent before it went; at most
  // one more may be on its way.
  const auto nodes = backend.nodes();
  ASSERT_EQ(nodes.size(), 1u);
  const double sent = s["zorventis_node_heartbeats_sent_total"];
  const double received_after = static_cast<double>(backend.nodes().front().heartbeats);
  EXPECT_GE(sent, 1);
  EXPECT_LE(sent, received_after + 1);
  EXPECT_LE(s["zorventis_node_heartbeats_acknowledged_total"], sent);
  EXPECT_GE(s["zorventis_node_heartbeat_ack_age_seconds"], 0);
  EXPECT_LT(s["zorventis_node_heartbeat_ack_age_seconds"], 10);

  // The daemon's own resident memory, as the system tells it.
  EXPECT_GT(s["process_resident_memory_bytes"], rss_now / 2);
  EXPECT_LT(s["process_resident_memory_bytes"], rss_now * 2);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(15s), 0);
}

TEST(DaemonService, RefusesAMetricsAddressItCannotServe) {
  TempDir dir("zv-daemon-metrics");
  // A port that is taken: held by a listening socket of the test's own.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Nothing at this address: the daemon must stop before it connects anywhere.
  const json config{{"backendUrl", "http://127.0.0.1:9"}, {"wsUrl", "ws://127.0.0.1:9"}};
  std::ofstream(dir.path() / "config.json") << config.dump();
  const struct {
    std::string listen;
    std::string reason;
  } cases[] = {
      {taken, "zorventis-agentd: cannot listen on " + taken + ": address already in use"},
      {"localhost:9100", "zorventis-agentd: --metrics-listen takes [HOST:]PORT"},
      {"70000", "zorventis-agentd: --metrics-listen takes [HOST:]PORT"},
  };
  for (const auto& c : cases) {
    const fs::path log = dir.path() / "refused.log";
    fs::remove(log);
    Daemon daemon(
        dir.path(), log,
        {"--config", (dir.path() / "config.json").string(), "--metrics-listen", c.listen});
    EXPECT_EQ(daemon.wait_exit(15s), 2) << c.listen;
    const std::string text = testing::read_file(log);
    EXPECT_EQ(text.rfind(c.reason, 0), 0u) << text;
    EXPECT_EQ(text.find("starting"), std::string::npos) << text;
  }
  ::close(holder);
}

}  // namespace
}  // namespace zv
