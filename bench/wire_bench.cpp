// Cost per message of the node wire codec: envelope encoding, inbound decoding and task record
// decoding; and the inbound decoding of the worst frames we can build, in bytes per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "node/wire.h"

namespace {

const char* const kAssign =
    R"({"type":"task:assign","data":{"taskId":"6f1c2a9e-4b1d-4c3e-9a57-0d2b8f7e1a33",)"
    R"("taskType":"chat","modelName":"llama3.2:3b","priority":5,)"
    R"("createdAt":"2025-01-02T03:04:05.123456+00:00","requestData":{"messages":[)"
    R"({"role":"system","content":"You are a helpful assistant."},)"
    R"({"role":"user","content":"Summarise the following paragraph in one sentence."}],)"
    R"("temperature":0.7,"max_tokens":256}}})";

void BM_EncodeHeartbeatEnvelope(benchmark::State& state) {
  zv::HeartbeatPayload p;
  p.cpu_percent = 37.5;
  p.memory_percent = 61.2;
  p.load_avg = 1.42;
  p.uptime = 123456;
  p.tasks_completed = 42;
  p.tasks_failed = 1;
  for (auto _ : state) {
    auto text = zv::encode_envelope("node:heartbeat", zv::encode_heartbeat(p));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeHeartbeatEnvelope);

// A task:complete from its record to its envelope text, as the outbound pump sends it.
void BM_EncodeTaskComplete(benchmark::State& state) {
  const std::string response(512, 'x');
  for (auto _ : state) {
    auto text = zv::encode_task_message(
        zv::TaskMessage::complete("6f1c2a9e-4b1d-4c3e-9a57-0d2b8f7e1a33", 1234, response, 57, 211));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeTaskComplete);

void BM_DecodeInbound(benchmark::State& state) {
  for (auto _ : state) {
    auto m = zv::decode_inbound(kAssign);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeInbound);

void BM_DecodeInboundAck(benchmark::State& state) {
  const char* ack = R"({"type":"node:heartbeat:ack","data":{"ok":true}})";
  for (auto _ : state) {
    auto m = zv::decode_inbound(ack);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeInboundAck);

void BM_DecodeTaskData(benchmark::State& state) {
  auto m = zv::decode_inbound(kAssign);
  if (!m) {
    state.SkipWithError("sample message does not parse");
    return;
  }
  for (auto _ : state) {
    auto t = zv::decode_task_data(*m);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_DecodeTaskData);

// The worst assignments for the reader: a request of one object with a member repeated over
// and over, 250,000 chat messages, arrays nested just inside the depth bound side by side, and
// an object with a repeated member under a 1 MiB key, many times (refused).
std::string worst_frame(int kind) {
  std::string request;
  switch (kind) {
    case 0:
      request = "{";
      for (int i = 0; i < 150'000; ++i) request += R"("a":1,)";
      request += R"("a":1})";
      break;
    case 1:
      request = R"({"messages":[)";
      for (int i = 0; i < 250'000; ++i) request += R"({"role":"user","content":"hi"},)";
      request += R"({"role":"user","content":"hi"}]})";
      break;
    case 2:
      request = "[";
      for (int i = 0; i < 4'000; ++i) {
        request += std::string(120, '[') + std::string(120, ']') + ",";
      }
      request += "0]";
      break;
    default:
      request = R"({")" + std::string(1u << 20, 'k') + R"(":[)";
      for (int i = 0; i < 20'000; ++i) request += R"({"a":1,"a":1},)";
      request += "{}]}";
      break;
  }
  return R"({"type":"task:assign","data":{"taskId":"t","taskType":"chat","modelName":"m",)"
         R"("requestData":)" +
         request + "}}";
}

void BM_DecodeWorstInbound(benchmark::State& state) {
  const std::string frame = worst_frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = zv::decode_inbound(frame);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.size()));
  state.SetLabel(std::to_string(frame.size() / 1024) + " KiB");
}
BENCHMARK(BM_DecodeWorstInbound)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
