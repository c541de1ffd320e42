// chaos_run: the headless agent against a development backend that drops its connection or
// restarts every ~2 s while 1,000 tasks come in. It reports how long the node took to come
// back after each fault, what became of every task and how the agent's resident memory moved
// after a warm-up run of as many tasks, and exits 1 when the node lost a task, missed a
// reconnect, hung or grew by 1 MiB or more.
//
//   chaos_run [--tasks N] [--warmup N] [--fault-every MS] [--agent PATH]
//
// The agent (zorventis-agentd from the same build by default) runs as a child process with a
// throw-away configuration; the backend and the engine run in this process on loopback.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/agent_process.h"
#include "devnet/src/chaos.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zv::bench::AgentProcess;
using zv::devnet::ChaosOptions;
using zv::devnet::ChaosReport;
using zv::devnet::FakeBackend;
using zv::devnet::FakeEngine;

struct Args {
  std::size_t tasks = 1000;
  std::size_t warmup = 1000;
  std::chrono::milliseconds fault_every{2000};
  fs::path agent;
};

std::optional<std::size_t> number(std::string_view text) {
  std::size_t v = 0;
  const auto end = text.data() + text.size();
  if (text.empty() || std::from_chars(text.data(), end, v).ptr != end) return std::nullopt;
  return v;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  a.agent = zv::bench::default_agent_program();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    const auto n = number(value);
    if (flag == "--agent") {
      a.agent = value;
    } else if (flag == "--tasks" && n && *n > 0) {
      a.tasks = *n;
    } else if (flag == "--warmup" && n) {
      a.warmup = *n;
    } else if (flag == "--fault-every" && n && *n > 0) {
      a.fault_every = std::chrono::milliseconds(*n);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: chaos_run [--tasks N] [--warmup N] [--fault-every MS] [--agent PATH]\n");
    return 2;
  }
  const zv::bench::WorkFolder folder("zv-chaos");
  if (folder.path().empty()) return 2;
  const fs::path& work = folder.path();

  zv::Runtime rt;
  int code = 0;  // the backend and engine end before the runtime
  {
    FakeBackend backend(rt.executor());
    FakeEngine::Options eo;
    eo.answer_delay = 20ms;  // tasks are in flight when a fault comes
    FakeEngine engine(rt.executor(), eo);
    zv::bench::write_agent_config(work / "config.json", backend, engine, "Node-chaos", 32);
    AgentProcess agent(args->agent, work / "config.json", work / "agent.log", work);
    const auto connected =
        zv::bench::connected_node(agent, backend, "chaos_run", work / "agent.log");
    if (!connected) return agent.started() ? 1 : 2;
    const std::string node_id = *connected;

    ChaosOptions chaos;
    chaos.fault_every = args->fault_every;
    chaos.task_every = 60ms;
    chaos.model = FakeEngine::default_models().front().name;
    chaos.order = zv::devnet::TaskOrder("completion", chaos.model, zv::json{{"prompt", "chaos"}});
    if (args->warmup > 0) {
      chaos.tasks = args->warmup;
      chaos.seed = 7;
      (void)zv::devnet::run_chaos(backend, node_id, chaos);
    }
    const long rss_before = agent.rss_kib();
    chaos.tasks = args->tasks;
    chaos.seed = 1;
    const auto started = std::chrono::steady_clock::now();
    const ChaosReport report = zv::devnet::run_chaos(backend, node_id, chaos);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    const long rss_after = agent.rss_kib();
    const bool alive = agent.running();
    const bool clean_stop = agent.stop(60s);

    std::printf("chaos run: %zu tasks in %lld s, a fault every ~%lld ms\n", args->tasks,
                static_cast<long long>(took.count()),
                static_cast<long long>(args->fault_every.count()));
    std::printf("%s", report.summary().c_str());
    std::printf("agent RSS: %ld KiB after the warm-up, %ld KiB at the end (%+ld KiB)\n", rss_before,
                rss_after, rss_after - rss_before);
    std::printf("agent still running at the end: %s; stopped cleanly on SIGTERM: %s\n",
                alive ? "yes" : "no", clean_stop ? "yes" : "no");
    constexpr long kFlatKiB = 1024;
    if (!alive || !clean_stop || report.lost > 0 || report.missed_reconnects > 0 ||
        !report.connected_at_end || report.never_assigned > 0 ||
        rss_after - rss_before >= kFlatKiB) {
      std::printf(
          "FAILED: the node must stay up, come back after every fault, lose no task and "
          "grow by less than %ld KiB\n",
          kFlatKiB);
      code = 1;
    }
  }
  return code;
}
