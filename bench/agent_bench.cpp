// The whole node under load: tasks per second through backend -> WebSocket -> queue -> worker
// -> engine over HTTP -> pump -> backend, with an instant development engine, next to the
// floor of the same traffic, against the same servers, through the bare platform layer in the
// same run. Also messages
// per second sent through NodeSession against the raw WebSocket client.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "agent/agent.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/ws_client.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::FakeBackend;
using devnet::FakeEngine;

Awaitable<Result<std::vector<std::string>>> no_models(std::string) {
  co_return std::vector<std::string>();
}

// The agent relays every event it handles; a program reads them (the daemon logs them), so the
// benchmark does too instead of letting them pile up.
Awaitable<void> drain(Channel<AgentEvent>::Receiver events) {
  while (auto event = co_await events.recv()) {
  }
}

Runtime::Options one_io_thread() {
  Runtime::Options o;
  o.io_threads = 1;
  return o;
}

FakeEngine::Options instant_engine() {
  FakeEngine::Options o;
  o.instant = true;
  return o;
}

// The development backend and an instant engine, on the client's own runtime (one process, as
// the tests have it) or on a runtime of their own (as a backend and an engine in other
// processes would be). Their own runtime has one I/O thread: on two cores the servers stand in
// for other machines, and a second thread of theirs would only take turns with the node's.
struct DevServers {
  DevServers(Runtime& shared, bool apart)
      : own(apart ? std::make_unique<Runtime>(one_io_thread()) : nullptr),
        backend(apart ? own->executor() : shared.executor()),
        engine(apart ? own->executor() : shared.executor(), instant_engine()) {}

  std::unique_ptr<Runtime> own;  // first, so that it outlives the servers that run on it
  FakeBackend backend;
  FakeEngine engine;
};

// User and system time of the whole process so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One round: `tasks` completion tasks submitted for `node` (any connected node when empty),
// keeping at most `window` of them unfinished (the backend offers a task at once; a node takes
// at most twice its limit at a time), until all have completed. `done` counts the completed
// tasks of earlier rounds and is advanced. Wall and process CPU seconds, or nullopt when the
// tasks did not complete.
struct RoundCost {
  double seconds = 0;
  double cpu_seconds = 0;
};
std::optional<RoundCost> run_round(FakeBackend& backend, const std::optional<std::string>& node,
                                   std::size_t tasks, std::size_t window, std::size_t& done) {
  constexpr auto kCompleted = devnet::TaskStatus::kCompleted;
  const auto start = Clock::now();
  const double cpu_before = process_cpu_seconds();
  std::size_t submitted = done;
  const std::size_t target = done + tasks;
  while (submitted < target) {
    // Refills a quarter of the window at a time (room for `batch` more once completed +
    // window >= submitted + batch): the feeder wakes once per batch, not once per task, and at
    // least three quarters of the window stay busy.
    const std::size_t batch = std::max<std::size_t>(1, window / 4);
    const std::size_t need = submitted + batch > window ? submitted + batch - window : 0;
    if (!backend.wait_for_tasks(kCompleted, need, 60s)) return std::nullopt;
    const std::size_t completed = backend.count_tasks(kCompleted);
    for (; submitted < std::min(target, completed + window); ++submitted) {
      devnet::TaskOrder order("completion", FakeEngine::default_models().front().name,
                              json{{"prompt", "benchmark prompt " + std::to_string(submitted)}});
      order.node_id = node;
      backend.submit_task(order);
    }
  }
  if (!backend.wait_for_tasks(kCompleted, target, 60s)) return std::nullopt;
  done = target;
  return RoundCost{std::chrono::duration<double>(Clock::now() - start).count(),
                   process_cpu_seconds() - cpu_before};
}

// Runs one round of `tasks_per_round` per benchmark iteration and reports tasks per second, the
// latency percentiles from submission to completion and the CPU time per task. False when the
// tasks did not complete.
bool feed_tasks(benchmark::State& state, FakeBackend& backend, int tasks_per_round,
                std::size_t window) {
  std::size_t done = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    auto round =
        run_round(backend, std::nullopt, static_cast<std::size_t>(tasks_per_round), window, done);
    if (!round) {
      state.SkipWithError("tasks did not complete");
      return false;
    }
    cpu_seconds += round->cpu_seconds;
  }
  std::vector<double> latencies_ms;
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
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  // Every thread of the process (node, servers, feeder): steadier than the rate on a shared
  // machine, and the difference between a run and its floor is the node's own work.
  state.counters["cpu_us_per_task"] =
      done == 0 ? 0.0 : cpu_seconds * 1e6 / static_cast<double>(done);
  return true;
}

constexpr std::uint64_t kMaxConcurrentTasks = 32;
constexpr int kRepetitions = 7;

// A started agent on `rt` against `servers`, with the events it relays read as a program reads
// them; disconnected and its files removed at the end.
class BenchAgent {
 public:
  BenchAgent(Runtime& rt, DevServers& servers) : rt_(rt) {
    char tmpl[] = "/tmp/zv-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    AgentConfig config;
    config.backend_url = servers.backend.base_url();
    config.ws_url = servers.backend.ws_base_url();
    config.ai_engine.ollama_url = servers.engine.base_url();
    config.max_concurrent_tasks = kMaxConcurrentTasks;
    config.heartbeat_interval = 3600;
    Agent::Options o;
    o.config_path = dir_ / "config.json";
    o.list_models = no_models;
    agent_ = Agent::create(rt, config, o);
    auto [tx, rx] = Channel<AgentEvent>::create(rt.executor());
    reader_ = spawn(rt.executor(), drain(std::move(rx)), "events");
    started_ = rt.block_on(agent_->start(std::move(tx))).ok();
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;
  ~BenchAgent() {
    if (started_) rt_.block_on(agent_->session()->disconnect());
    std::filesystem::remove_all(dir_);
  }

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::string node_id() const { return agent_->config().node_id.value_or(""); }

 private:
  Runtime& rt_;
  std::filesystem::path dir_;
  std::shared_ptr<Agent> agent_;
  TaskHandle reader_;
  bool started_ = false;
};

// Arguments: tasks per round, servers apart (1) or on the agent's runtime (0).
void BM_AgentTasksEndToEnd(benchmark::State& state) {
  Runtime rt;
  DevServers servers(rt, state.range(1) != 0);
  BenchAgent agent(rt, servers);
  if (!agent.started()) {
    state.SkipWithError("agent start failed");
    return;
  }
  if (feed_tasks(state, servers.backend, static_cast<int>(state.range(0)),
                 2 * kMaxConcurrentTasks)) {
    // Kept-alive requests reuse a handful of connections; one per task would show here.
    state.counters["engine_conns"] = static_cast<double>(servers.engine.connections_accepted());
  }
}
BENCHMARK(BM_AgentTasksEndToEnd)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly();

// The floor: the same traffic against the same development backend and engine through the
// platform layer alone. One WebSocket connection as a registered node; every assignment is
// answered as the node answers it (accept, progress 10, one engine request, complete with the
// engine's text, progress 100), as many at a time as the backend offers, but with the task id
// and the engine's text cut out of the frames by hand instead of decoded, and the frames written
// from templates instead of encoded. What the end-to-end run adds to this is the node's own work.

// The JSON string value that follows `key` in `text`, still escaped; empty when absent.
std::string_view string_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  auto end = begin;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return text.substr(begin, std::min(end, text.size()) - begin);
}

std::string floor_frame(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 80);
  out.append(R"({"data":)").append(data);
  out.append(R"(,"timestamp":"2026-12-15T04:05:06.123+00:00","type":")").append(type);
  out.append(R"("})");
  return out;
}

// Frames go out through one writer, as a node's do, so that the tasks never wait on each other
// for the connection.
using FrameSender = Channel<std::string>::Sender;

Awaitable<void> floor_writer(std::shared_ptr<WsConnection> ws,
                             Channel<std::string>::Receiver frames) {
  while (auto frame = co_await frames.recv()) {
    if (!co_await ws->send_text(std::move(*frame))) break;
  }
}

Awaitable<void> floor_task(FrameSender out, HttpClient* http, std::string engine_url,
                           std::string id) {
  const std::string task = R"("taskId":")" + id + '"';
  out.push(floor_frame("task:accept", "{" + task + "}"));
  out.push(floor_frame("task:progress", R"({"progress":10,)" + task + "}"));
  HttpRequest req("POST", engine_url + "/api/generate");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = R"({"model":"qwen2.5:0.5b","prompt":"benchmark prompt","stream":false,"options":{}})";
  auto res = co_await http->send(std::move(req));
  const std::string_view text = res ? string_after(res->body, R"("response":")") : "";
  std::string done = R"({"processingTimeMs":1,"result":{"response":")";
  done.append(text).append(R"(","tokens":{"input":3,"output":12}},)").append(task);
  done.append(R"(,"type":"task:complete"})");
  out.push(floor_frame("task:complete", done));
  out.push(floor_frame("task:progress", R"({"progress":100,)" + task + "}"));
}

Awaitable<void> floor_node(std::shared_ptr<WsConnection> ws, HttpClient* http,
                           std::string engine_url) {
  auto ex = co_await asio::this_coro::executor;
  auto [out, frames] = Channel<std::string>::create(ex);
  auto writer = spawn(ex, floor_writer(ws, std::move(frames)), "floor-writer");
  for (;;) {
    auto got = co_await ws->receive();
    if (got.kind != WsReceived::Kind::kText) break;
    if (got.data.find(R"("type":"task:assign")") == std::string::npos) continue;
    std::string id(string_after(got.data, R"("taskId":")"));
    spawn(ex, floor_task(out, http, engine_url, std::move(id)), "floor-task");
  }
}

Awaitable<Result<std::shared_ptr<WsConnection>>> floor_connect(std::string url) {
  auto ws = co_await WsConnection::connect(std::move(url));
  if (!ws) co_return ws.error();
  co_return std::shared_ptr<WsConnection>(std::move(*ws));
}

// The floor's node on `rt`, connected to `servers` as "floor-node" until the end.
class FloorNode {
 public:
  static constexpr const char* kId = "floor-node";

  FloorNode(Runtime& rt, DevServers& servers) : http_(rt.executor(), http_options()) {
    auto ws =
        rt.block_on(floor_connect(servers.backend.node_ws_url(servers.backend.issue_key(kId))));
    if (!ws) return;
    ws_ = std::move(*ws);
    node_ = spawn(rt.executor(), floor_node(ws_, &http_, servers.engine.base_url()), kId);
  }
  FloorNode(const FloorNode&) = delete;
  FloorNode& operator=(const FloorNode&) = delete;
  ~FloorNode() {
    if (!ws_) return;
    ws_->abort();
    node_.join(5s);
  }

  [[nodiscard]] bool connected() const { return ws_ != nullptr; }

 private:
  static HttpClient::Options http_options() {
    HttpClient::Options o;
    o.max_idle_per_host = 2 * kMaxConcurrentTasks;
    return o;
  }

  HttpClient http_;
  std::shared_ptr<WsConnection> ws_;
  TaskHandle node_;
};

void BM_PlatformFloor(benchmark::State& state) {
  Runtime rt;
  DevServers servers(rt, state.range(1) != 0);
  FloorNode floor(rt, servers);
  if (!floor.connected()) {
    state.SkipWithError("floor connection failed");
    return;
  }
  feed_tasks(state, servers.backend, static_cast<int>(state.range(0)), 2 * kMaxConcurrentTasks);
}
BENCHMARK(BM_PlatformFloor)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->DisplayAggregatesOnly();

// The node and its floor side by side: both connected to the same servers on one runtime, taking
// rounds in turn (the node's round, then the floor's), each round's tasks offered to that one
// node only. Pairs of rounds a second apart see the same machine, so the ratio of each pair
// does not carry the drift that moves whole runs by a fifth or more on this virtual machine;
// the medians over all pairs are the figures. Arguments as above.
void BM_NodeOverFloor(benchmark::State& state) {
  Runtime rt;
  DevServers servers(rt, state.range(1) != 0);
  BenchAgent agent(rt, servers);
  FloorNode floor(rt, servers);
  if (!agent.started() || !floor.connected()) {
    state.SkipWithError("agent start or floor connection failed");
    return;
  }
  const auto tasks = static_cast<std::size_t>(state.range(0));
  const std::optional<std::string> node_id = agent.node_id();
  const std::optional<std::string> floor_id = std::string(FloorNode::kId);
  std::size_t done = 0;
  bool node_first = true;
  std::vector<double> node_rate, floor_rate, rate_ratio, cpu_ratio, extra_cpu_us;
  for (auto _ : state) {
    // Each goes first in every other pair, so that what one round leaves to the next (and the
    // first round's warm-up) falls on both alike.
    auto round = [&](const std::optional<std::string>& node) {
      return run_round(servers.backend, node, tasks, 2 * kMaxConcurrentTasks, done);
    };
    std::optional<RoundCost> node_round, floor_round;
    if (node_first) {
      node_round = round(node_id);
      floor_round = round(floor_id);
    } else {
      floor_round = round(floor_id);
      node_round = round(node_id);
    }
    node_first = !node_first;
    if (!node_round || !floor_round) {
      state.SkipWithError("tasks did not complete");
      return;
    }
    node_rate.push_back(static_cast<double>(tasks) / node_round->seconds);
    floor_rate.push_back(static_cast<double>(tasks) / floor_round->seconds);
    rate_ratio.push_back(floor_round->seconds > 0 ? node_round->seconds / floor_round->seconds : 0);
    cpu_ratio.push_back(
        floor_round->cpu_seconds > 0 ? node_round->cpu_seconds / floor_round->cpu_seconds : 0);
    extra_cpu_us.push_back((node_round->cpu_seconds - floor_round->cpu_seconds) * 1e6 /
                           static_cast<double>(tasks));
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["node_tasks_per_s"] = median(node_rate);
  state.counters["floor_tasks_per_s"] = median(floor_rate);
  state.counters["time_ratio"] = median(rate_ratio);
  // CPU of the whole process (servers and feeder included) in either round, and the node's own
  // share: what its rounds cost more per task.
  state.counters["cpu_ratio"] = median(cpu_ratio);
  state.counters["extra_cpu_us_per_task"] = median(extra_cpu_us);
}
BENCHMARK(BM_NodeOverFloor)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(25);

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
    for (int i = 0; i < n; ++i) (void)session->queue_message("task:progress", data);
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

// Each end-to-end run and its floor are repeated in a random interleaved order, so that the
// machine's drift and the first run's warm-up fall on both alike; the medians are the figures.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);  // flags given on the command line come later
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
