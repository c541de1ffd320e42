// flood_run: the headless agent against a backend that sends task assignments and junk frames
// as fast as the socket takes them. It reports how the agent's resident memory grew while the
// flood lasted and whether every assignment it read got its answer (an acceptance or a
// refusal), and exits 1 when the memory grew by 16 MiB or more or an assignment went
// unanswered.
//
//   flood_run [--assignments N] [--agent PATH]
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
#include <thread>
#include <unordered_set>

#include "bench/agent_process.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "node/wire.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zv::bench::AgentProcess;
using zv::devnet::FakeBackend;
using zv::devnet::FakeEngine;

struct Args {
  std::size_t assignments = 200'000;
  fs::path agent;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  a.agent = zv::bench::default_agent_program();
  if (argc % 2 == 0) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--agent") {
      a.agent = value;
    } else if (flag == "--assignments") {
      const auto end = value.data() + value.size();
      if (std::from_chars(value.data(), end, a.assignments).ptr != end || a.assignments == 0) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return a;
}

// What comes between two assignments, in turn: text that is not JSON, JSON of no known type, an
// assignment that cannot be decoded (no answer is due to it), and a message the node ignores.
const char* const kJunk[] = {
    "not json at all {",
    R"({"type":"flood:unknown","data":{"x":1}})",
    R"({"type":"task:assign","data":{"taskType":"completion"}})",
    R"({"type":"heartbeat:ack","data":{}})",
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: flood_run [--assignments N] [--agent PATH]\n");
    return 2;
  }
  const zv::bench::WorkFolder folder("zv-flood");
  if (folder.path().empty()) return 2;
  const fs::path& work = folder.path();

  zv::Runtime rt;
  int code = 0;  // the backend and engine end before the runtime
  {
    FakeBackend backend(rt.executor());
    FakeEngine::Options eo;
    eo.answer_delay = 20ms;  // the few accepted tasks keep the node at its limit
    FakeEngine engine(rt.executor(), eo);
    const std::string model = FakeEngine::default_models().front().name;
    zv::bench::write_agent_config(work / "config.json", backend, engine, "Node-flood", 4);
    AgentProcess agent(args->agent, work / "config.json", work / "agent.log", work);
    const auto connected =
        zv::bench::connected_node(agent, backend, "flood_run", work / "agent.log");
    if (!connected) return agent.started() ? 1 : 2;
    const std::string node_id = *connected;
    std::this_thread::sleep_for(1s);  // the start settles before the figure it is measured from
    const long rss_before = agent.rss_kib();

    // Every frame is queued at once; the backend's connection writes them as fast as the node's
    // socket takes them.
    const auto started = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    for (std::size_t i = 0; i < args->assignments; ++i) {
      zv::json body{{"taskId", "flood-" + std::to_string(i)},
                    {"taskType", "completion"},
                    {"modelName", model},
                    {"requestData", {{"prompt", "flood"}}},
                    {"priority", 0},
                    {"createdAt", "2026-12-18T00:00:00Z"}};
      frames += backend.send_message("task:assign", body, node_id);
      frames += backend.send_raw(kJunk[i % std::size(kJunk)], node_id);
    }

    // Until every assignment has its answer, sampling the agent's memory meanwhile.
    long rss_peak = rss_before;
    std::size_t answered = 0;
    const auto deadline = started + std::chrono::seconds(60 + args->assignments / 500);
    std::unordered_set<std::string> seen;
    std::size_t looked_at = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      rss_peak = std::max(rss_peak, agent.rss_kib());
      const auto messages = backend.messages();
      for (; looked_at < messages.size(); ++looked_at) {
        const auto& m = messages[looked_at];
        if (m.type != "task:accept" && m.type != "task:reject") continue;
        if (!m.data.is_object()) continue;
        const auto id = m.data.find("taskId");
        if (id != m.data.end() && id->is_string() &&
            id->get_ref<const std::string&>().rfind("flood-", 0) == 0) {
          seen.insert(id->get<std::string>());
        }
      }
      answered = seen.size();
      if (answered >= args->assignments) break;
      std::this_thread::sleep_for(100ms);
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    rss_peak = std::max(rss_peak, agent.rss_kib());
    const long rss_after = agent.rss_kib();
    const bool alive = agent.running();
    const bool clean_stop = agent.stop(60s);

    std::printf("flood run: %zu assignments and %zu junk frames (%zu frames) in %.1f s\n",
                args->assignments, args->assignments, frames, took.count());
    std::printf("assignments answered: %zu of %zu\n", answered, args->assignments);
    std::printf("agent RSS: %ld KiB before, %ld KiB at the most (%+ld KiB), %ld KiB at the end\n",
                rss_before, rss_peak, rss_peak - rss_before, rss_after);
    std::printf("agent still running at the end: %s; stopped cleanly on SIGTERM: %s\n",
                alive ? "yes" : "no", clean_stop ? "yes" : "no");
    constexpr long kMostGrowthKiB = 16 * 1024;
    if (!alive || !clean_stop || answered < args->assignments ||
        rss_peak - rss_before >= kMostGrowthKiB) {
      std::printf(
          "FAILED: every assignment must be answered and the agent grow by less than "
          "%ld KiB\n",
          kMostGrowthKiB);
      code = 1;
    }
  }
  return code;
}
