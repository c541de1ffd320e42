// The whole node under load: tasks per second through backend -> WebSocket -> queue -> worker
// -> engine over HTTP -> pump -> backend, with an instant development engine, next to the
// floor of the same traffic through the bare platform layer in the same run. Also messages
// per second sent through NodeSession against the raw WebSocket client.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>

#include "core/agent.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/clock.h"
#include "platform/ws_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::FakeBackend;
using devnet::FakeEngine;

Awaitable<Result<std::vector<std::string>>> no_models(std::string) {
  co_return std::vector<std::string>();
}

// Where the development servers run: on the client's own runtime (one process, as the tests
// have it) or on a runtime of their own (as a backend and an engine in other processes would).
class ServerRuntime {
 public:
  ServerRuntime(Runtime& shared, bool apart) {
    if (apart) own_ = std::make_unique<Runtime>();
    executor_ = apart ? own_->executor() : shared.executor();
  }
  [[nodiscard]] Executor executor() const { return executor_; }

 private:
  std::unique_ptr<Runtime> own_;
  Executor executor_;
};

// Arguments: tasks per round, servers apart (1) or on the agent's runtime (0).
void BM_AgentTasksEndToEnd(benchmark::State& state) {
  const int tasks_per_round = static_cast<int>(state.range(0));
  Runtime rt;
  ServerRuntime servers(rt, state.range(1) != 0);
  FakeBackend backend(servers.executor());
  FakeEngine::Options eo;
  eo.instant = true;
  FakeEngine engine(servers.executor(), eo);
  char tmpl[] = "/tmp/zv-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  AgentConfig config;
  config.backend_url = backend.base_url();
  config.ws_url = backend.ws_base_url();
  config.ai_engine.ollama_url = engine.base_url();
  config.max_concurrent_tasks = 32;
  config.heartbeat_interval = 3600;
  Agent::Options o;
  o.config_path = dir / "config.json";
  o.list_models = no_models;
  auto agent = Agent::create(rt, config, o);
  auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
  if (!rt.block_on(agent->start(std::move(tx)))) {
    state.SkipWithError("agent start failed");
    return;
  }
  std::vector<double> latencies_ms;
  std::size_t done_before = 0;
  // The backend offers a task to the node at once; the node takes at most twice its limit at a
  // time, so tasks are fed as earlier ones complete.
  const std::size_t window = 2 * config.max_concurrent_tasks;
  constexpr auto kCompleted = devnet::TaskStatus::kCompleted;
  for (auto _ : state) {
    std::size_t submitted = done_before;
    const std::size_t target = done_before + static_cast<std::size_t>(tasks_per_round);
    while (submitted < target) {
      // Room for one more once completed + window > submitted.
      const std::size_t need = submitted >= window ? submitted - window + 1 : 0;
      if (!backend.wait_for_tasks(kCompleted, need, 60s)) break;
      const std::size_t done = backend.count_tasks(kCompleted);
      for (; submitted < std::min(target, done + window); ++submitted) {
        devnet::TaskOrder order("completion", FakeEngine::default_models().front().name,
                                json{{"prompt", "benchmark prompt " + std::to_string(submitted)}});
        backend.submit_task(order);
      }
    }
    if (!backend.wait_for_tasks(kCompleted, target, 60s)) {
      state.SkipWithError("tasks did not complete");
      break;
    }
    done_before = target;
  }
  for (const auto& t : backend.tasks()) {
    if (t.completed_at) {
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(*t.completed_at - t.created_at).count());
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    return latencies_ms.empty()
               ? 0.0
               : latencies_ms[static_cast<std::size_t>(p * (latencies_ms.size() - 1))];
  };
  state.SetItemsProcessed(static_cast<std::int64_t>(done_before));
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  // Kept-alive requests reuse a handful of connections; one per task would show here.
  state.counters["engine_conns"] = static_cast<double>(engine.connections_accepted());
  rt.block_on(agent->session()->disconnect());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AgentTasksEndToEnd)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The floor: per task, the same frames (one assignment down, four messages up) and one engine
// request, 32 at a time, through the platform layer alone.
Awaitable<void> floor_worker(HttpClient* http, std::string engine_url, std::string ws_url,
                             int count, Channel<int>::Sender done) {
  auto ws = co_await WsConnection::connect(std::move(ws_url));
  if (!ws) co_return;
  const std::string up =
      R"({"data":{"progress":10,"taskId":"task-1"},"timestamp":"2026-12-15T04:05:06.123+00:00","type":"task:progress"})";
  for (int i = 0; i < count; ++i) {
    auto echo = co_await (*ws)->send_text(up);  // the server answers each frame once
    auto got = co_await (*ws)->receive();
    HttpRequest req("POST", engine_url + "/api/generate");
    req.body =
        R"({"model":"qwen2.5:0.5b","prompt":"benchmark prompt","stream":false,"options":{}})";
    auto res = co_await http->send(std::move(req));
    for (int k = 0; k < 3; ++k) (void)co_await (*ws)->send_text(up);
    (void)echo;
    (void)got;
    (void)res;
  }
  (*ws)->abort();
  done.send(1);
}

Awaitable<void> run_floor(HttpClient* http, std::string engine_url, std::string ws_url, int workers,
                          int per_worker) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = Channel<int>::create(ex);
  for (int w = 0; w < workers; ++w) {
    spawn(ex, floor_worker(http, engine_url, ws_url, per_worker, tx), "floor");
  }
  tx.reset();
  while (co_await rx.recv()) {
  }
}

void BM_PlatformFloor(benchmark::State& state) {
  const int tasks_per_round = static_cast<int>(state.range(0));
  Runtime rt;
  ServerRuntime servers(rt, state.range(1) != 0);
  FakeEngine::Options eo;
  eo.instant = true;
  FakeEngine engine(servers.executor(), eo);
  devnet::WsHooks hooks;
  hooks.on_text = [](const std::shared_ptr<devnet::WsPeer>& peer, const std::string& text) {
    if (text.find("\"progress\":10") != std::string::npos) peer->send_text(text);
  };
  devnet::TestServer server(servers.executor(), nullptr, hooks);
  HttpClient http(rt.executor());
  for (auto _ : state) {
    rt.block_on(run_floor(&http, engine.base_url(), server.ws_base_url() + "/floor", 32,
                          tasks_per_round / 32));
  }
  state.SetItemsProcessed(state.iterations() * (tasks_per_round / 32) * 32);
}
BENCHMARK(BM_PlatformFloor)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A WebSocket server that counts the text frames it receives.
struct CountingServer {
  explicit CountingServer(Runtime& rt) : server(rt.executor(), nullptr, hooks()) {}
  devnet::WsHooks hooks() {
    devnet::WsHooks h;
    h.on_text = [this](const std::shared_ptr<devnet::WsPeer>&, const std::string&) { ++received; };
    return h;
  }
  void wait_for(int count) {
    server.wait_until([&] { return received.load() >= count; }, std::chrono::seconds(60));
  }
  std::atomic<int> received{0};
  devnet::TestServer server;
};

// Messages sent through NodeSession (envelope, write channel, writer task) against the raw
// client, until the server has received them all.
void BM_NodeSessionSend(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt;
  CountingServer counting(rt);
  auto& server = counting.server;
  auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
  auto session =
      NodeSession::create(rt.executor(), server.ws_base_url(), ReconnectConfig(), std::move(tx));
  if (!rt.block_on(session->connect(std::string("bench")))) {
    state.SkipWithError("connect failed");
    return;
  }
  const json data = {{"taskId", "task-1"}, {"progress", 10}};
  int sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) (void)session->send("task:progress", data);
    sent += n;
    counting.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  rt.block_on(session->disconnect());
}
BENCHMARK(BM_NodeSessionSend)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

Awaitable<void> raw_send(std::string url, int n) {
  auto ws = co_await WsConnection::connect(std::move(url));
  if (!ws) co_return;
  for (int i = 0; i < n; ++i) {
    std::string text =
        *encode_envelope("task:progress", json{{"taskId", "task-1"}, {"progress", 10}});
    (void)co_await (*ws)->send_text(std::move(text));
  }
}

void BM_RawWsClientSend(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt;
  CountingServer counting(rt);
  int sent = 0;
  for (auto _ : state) {
    rt.block_on(raw_send(counting.server.ws_base_url() + "/raw", n));
    sent += n;
    counting.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_RawWsClientSend)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
