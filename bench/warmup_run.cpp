// warmup_run: what a model's load costs the first task after the headless agent starts, and
// what the agent's warm-up saves of it. The development engine takes `--load-ms` to load a
// model the first time it is asked for it; the agent asks it to load its default model as it
// starts. Once the load time has passed since the start, one task goes to the default model
// (warmed up), one to another installed model (never warmed: the cold first task), then one to
// the default again (warm: the baseline). It reports the engine time of each, as the node
// reported it, and exits 1 when the warmed first task took 100 ms or more above the warm one.
//
//   warmup_run [--load-ms N] [--agent PATH]

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bench/agent_process.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zv::bench::AgentProcess;
using zv::devnet::FakeBackend;
using zv::devnet::FakeEngine;
using zv::devnet::TaskStatus;

struct Args {
  std::chrono::milliseconds load{3000};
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
    } else if (flag == "--load-ms") {
      long ms = 0;
      const auto end = value.data() + value.size();
      if (std::from_chars(value.data(), end, ms).ptr != end || ms < 0) return std::nullopt;
      a.load = std::chrono::milliseconds(ms);
    } else {
      return std::nullopt;
    }
  }
  return a;
}

// The engine time the node reported for one completion task for `model`, or nullopt when the
// task did not complete within a minute.
std::optional<std::uint64_t> engine_time_ms(FakeBackend& backend, const std::string& model) {
  const std::string id =
      backend.submit_task(zv::devnet::TaskOrder("completion", model, zv::json{{"prompt", "hi"}}));
  const auto done = backend.wait_for_task(id, TaskStatus::kCompleted, 60s);
  if (!done || !done->processing_time_ms) return std::nullopt;
  return *done->processing_time_ms;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: warmup_run [--load-ms N] [--agent PATH]\n");
    return 2;
  }
  const zv::bench::WorkFolder folder("zv-warmup");
  if (folder.path().empty()) return 2;
  const fs::path& work = folder.path();

  zv::Runtime rt;
  int code = 0;  // the backend and engine end before the runtime
  {
    FakeBackend backend(rt.executor());
    FakeEngine::Options eo;
    eo.load_time = args->load;
    eo.answer_delay = 20ms;
    FakeEngine engine(rt.executor(), eo);
    const auto models = FakeEngine::default_models();
    if (models.size() < 2) return 2;
    const std::string warmed = models[0].name;
    const std::string cold = models[1].name;
    zv::bench::write_agent_config(work / "config.json", backend, engine, "Node-warmup", 4,
                                  zv::json{{"chosenModels", {warmed, cold}}});
    const auto started = std::chrono::steady_clock::now();
    AgentProcess agent(args->agent, work / "config.json", work / "agent.log", work);
    const auto connected =
        zv::bench::connected_node(agent, backend, "warmup_run", work / "agent.log");
    if (!connected) return agent.started() ? 1 : 2;
    const auto connected_after = std::chrono::steady_clock::now() - started;
    // The first task comes once the load time (and a second) has passed since the start.
    std::this_thread::sleep_until(started + args->load + 1s);

    const auto first = engine_time_ms(backend, warmed);
    const auto cold_first = engine_time_ms(backend, cold);
    const auto warm = engine_time_ms(backend, warmed);
    agent.stop(30s);
    if (!first || !cold_first || !warm) {
      std::printf("FAILED: a task did not complete (the agent's log: %s)\n",
                  (work / "agent.log").c_str());
      return 1;
    }
    std::printf(
        "warm-up run: a %lld ms load time; connected %lld ms after the start\n",
        static_cast<long long>(args->load.count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(connected_after).count()));
    std::printf("first task, default model (warmed up at the start): %llu ms of engine time\n",
                static_cast<unsigned long long>(*first));
    std::printf("first task, another model (not warmed up):          %llu ms\n",
                static_cast<unsigned long long>(*cold_first));
    std::printf("a later task, default model (warm):                 %llu ms\n",
                static_cast<unsigned long long>(*warm));
    const long long above = static_cast<long long>(*first) - static_cast<long long>(*warm);
    std::printf("the warmed first task took %+lld ms above a warm one\n", above);
    if (above >= 100) {
      std::printf(
          "FAILED: the first task after a start must take less than 100 ms above a "
          "warm one\n");
      code = 1;
    }
  }
  return code;
}
