// Loopback floor of the platform layer: kept-alive HTTP requests and WebSocket round trips per
// second against the in-process test server. Every agent figure is read against these.

#include <benchmark/benchmark.h>

#include "devnet/src/test_server.h"
#include "platform/http_client.h"
#include "platform/ws_client.h"

namespace zv {
namespace {

using devnet::Reply;
using devnet::ServerRequest;
using devnet::TestServer;

constexpr int kBatch = 500;

struct Loopback {
  Runtime rt;
  TestServer server{rt.executor(),
                    [](const ServerRequest&) { return Reply::json(200, R"({"ok":true})"); },
                    [] {
                      devnet::WsHooks hooks;
                      hooks.on_text = [](const std::shared_ptr<devnet::WsPeer>& peer,
                                         const std::string& text) { peer->send_text(text); };
                      return hooks;
                    }()};
};

Loopback& loopback() {
  static Loopback l;
  return l;
}

Awaitable<int> http_batch(HttpClient* client, std::string url) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await client->get(url);
    ok += r.ok() && r->status == 200 ? 1 : 0;
  }
  co_return ok;
}

void BM_HttpKeepAliveRequests(benchmark::State& state) {
  auto& l = loopback();
  HttpClient client(l.rt.executor());
  const std::string url = l.server.base_url() + "/api/v1/health";
  for (auto _ : state) {
    int ok = l.rt.block_on(http_batch(&client, url));
    if (ok != kBatch) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["connections"] = static_cast<double>(client.connections_opened());
}
BENCHMARK(BM_HttpKeepAliveRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

// One large answer read whole, as an engine's long completion is: the cost per byte of the body
// path (socket reads, pieces, the time limit of each piece).
void BM_HttpLargeBody(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  Runtime rt;
  const std::string body(bytes, 'a');
  TestServer server(rt.executor(), [&body](const ServerRequest&) { return Reply(200, body); });
  HttpClient::Options options;
  options.max_body_bytes = bytes;
  HttpClient client(rt.executor(), options);
  const std::string url = server.base_url() + "/big";
  for (auto _ : state) {
    auto r = rt.block_on(client.get(url));
    if (!r.ok() || r->body.size() != bytes) state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HttpLargeBody)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

Awaitable<int> ws_batch(std::string url) {
  auto conn = co_await WsConnection::connect(std::move(url));
  if (!conn) co_return -1;
  const std::string msg =
      R"({"data":{"taskId":"t-1"},"timestamp":"2026-12-15T04:05:06+00:00","type":"task:accept"})";
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto sent = co_await (*conn)->send_text(msg);
    if (!sent) break;
    auto got = co_await (*conn)->receive();
    ok += got.kind == WsReceived::Kind::kText ? 1 : 0;
  }
  (*conn)->abort();
  co_return ok;
}

void BM_WebSocketRoundTrips(benchmark::State& state) {
  auto& l = loopback();
  const std::string url = l.server.ws_base_url() + "/api/v1/ws/node";
  for (auto _ : state) {
    int ok = l.rt.block_on(ws_batch(url));
    if (ok != kBatch) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WebSocketRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();
