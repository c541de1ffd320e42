#include "node/wire.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono;

UtcTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : UtcTime{};
}

TEST(WireTest, InboundTypeAndBody) {
  struct Case {
    const char* text;
    const char* type;
    const char* body;  // compact JSON of the expected body
  };
  const std::vector<Case> cases = {
      {R"({"type":"task:assign","data":{"a":1},"payload":{"b":2}})", "task:assign", R"({"a":1})"},
      {R"({"type":"x","data":null,"payload":{"b":2}})", "x", "null"},
      {R"({"type":"x","payload":[1,2]})", "x", "[1,2]"},
      {R"({"type":"connected"})", "connected", "null"},
      {R"({"type":5,"data":"d"})", "", R"("d")"},
      {R"({"data":1})", "", "1"},
      {R"([{"type":"x","data":1}])", "", "null"},
      {"42", "", "null"},
      {R"("task:assign")", "", "null"},
      {R"({"type":"Task:Assign"})", "Task:Assign", "null"},
      {R"({"type":""})", "", "null"},
      {" {\"type\" : \"heartbeat:ack\"} \n", "heartbeat:ack", "null"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto m = decode_inbound(tc.text);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, tc.type);
    EXPECT_EQ(m->body.dump(), tc.body);
  }
}

TEST(WireTest, InboundThatIsNotJsonIsDropped) {
  for (const char* text : {"", "not json", "{\"type\":\"x\"", "{} {}", "\xff\xfe", "{'a':1}"}) {
    EXPECT_FALSE(decode_inbound(text).has_value()) << text;
  }
}

TEST(WireTest, ErrorMessageText) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"message":"bad key"})", "bad key"},
      {R"({"message":""})", ""},
      {R"({"code":1})", "unknown"},
      {R"({"message":7})", "unknown"},
      {R"({"message":null})", "unknown"},
      {R"("message")", "unknown"},
      {"null", "unknown"},
      {R"([{"message":"x"}])", "unknown"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_message_of(json::parse(tc.body)), tc.expected) << tc.body;
  }
  auto m = decode_inbound(R"({"type":"error","payload":{"message":"denied"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(error_message_of(m->body), "denied");
}

// Decodes the body of a "task:assign" message as received, so duplicates in the text count.
Result<TaskData> decode_assign(const std::string& body, UtcTime now) {
  auto m = decode_inbound(R"({"type":"task:assign","data":)" + body + "}");
  EXPECT_TRUE(m.has_value()) << body;
  if (!m) return Error("not JSON");
  return decode_task_data(*m, now);
}

TEST(WireTest, TaskDataAccepted) {
  const UtcTime now = at("2025-03-04T05:06:07.123456789+00:00");
  struct Case {
    const char* body;
    const char* task_id;
    const char* task_type;
    unsigned priority;
    UtcTime created_at;
    const char* request;
  };
  const std::vector<Case> cases = {
      {R"({"taskId":"t1","taskType":"chat","modelName":"m","requestData":{"p":1}})", "t1",
       "chat", 0, now, R"({"p":1})"},
      {R"({"id":"t2","type":"completion","modelName":"m","requestData":"x","priority":255})",
       "t2", "completion", 255, now, R"("x")"},
      {R"({"taskId":"t3","taskType":"embedding","modelName":"m","requestData":null,
           "priority":0,"createdAt":"2024-01-01T02:00:00+02:00"})",
       "t3", "embedding", 0, at("2024-01-01T00:00:00+00:00"), "null"},
      {R"({"taskId":"t4","taskType":"other","modelName":"m","requestData":[],
           "createdAt":"2024-01-01T00:00:00.5Z","unknown":{"a":[1,{"b":2}]},"extra":null})",
       "t4", "other", 0, at("2024-01-01T00:00:00.500+00:00"), "[]"},
      {R"({"taskId":"t5","taskType":"chat","modelName":"m","requestData":{"a":1,"a":2}})", "t5",
       "chat", 0, now, R"({"a":2})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto t = decode_assign(tc.body, now);
    ASSERT_TRUE(t.ok()) << t.error().chain();
    EXPECT_EQ(t->task_id, tc.task_id);
    EXPECT_EQ(t->task_type, tc.task_type);
    EXPECT_EQ(t->model_name, "m");
    EXPECT_EQ(t->priority, tc.priority);
    EXPECT_EQ(t->created_at, tc.created_at);
    EXPECT_EQ(t->request_data.dump(), tc.request);
  }
}

TEST(WireTest, TaskDataRefused) {
  struct Case {
    const char* body;
    const char* in_error;  // part of the cause that says what is wrong
  };
  const std::vector<Case> cases = {
      {R"({"taskId":"t","id":"t","taskType":"chat","modelName":"m","requestData":1})", "taskId"},
      {R"({"taskId":"t","taskType":"chat","type":"chat","modelName":"m","requestData":1})",
       "taskType"},
      {R"({"taskId":"t","taskId":"u","taskType":"chat","modelName":"m","requestData":1})",
       "taskId"},
      {R"({"id":"t","id":"t","taskType":"chat","modelName":"m","requestData":1})", "id"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m"})", "requestData"},
      {R"({"taskType":"chat","modelName":"m","requestData":1})", "taskId"},
      {R"({"taskId":"t","modelName":"m","requestData":1})", "taskType"},
      {R"({"taskId":"t","taskType":"chat","requestData":1})", "modelName"},
      {R"({"taskId":7,"taskType":"chat","modelName":"m","requestData":1})", "taskId"},
      {R"({"taskId":"t","taskType":"chat","modelName":null,"requestData":1})", "modelName"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"priority":256})",
       "priority"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"priority":-1})",
       "priority"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"priority":1.5})",
       "priority"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"priority":"1"})",
       "priority"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"priority":null})",
       "priority"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"createdAt":"now"})",
       "createdAt"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,
           "createdAt":"2024-01-01T00:00:00"})",
       "createdAt"},
      {R"({"taskId":"t","taskType":"chat","modelName":"m","requestData":1,"createdAt":5})",
       "createdAt"},
      {R"(["taskId"])", "object"},
      {"null", "object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto t = decode_assign(tc.body, utc_now());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().top(), "failed to deserialise task payload");
    ASSERT_GE(t.error().messages().size(), 2u);
    EXPECT_NE(t.error().chain().find(tc.in_error), std::string::npos) << t.error().chain();
  }
}

TEST(WireTest, TaskDataDuplicateFoundOnlyInItsOwnObject) {
  // A duplicate elsewhere in the message does not spoil the task record.
  auto m = decode_inbound(
      R"({"type":"task:assign","x":{"k":1,"k":2},"payload":{"taskId":"a","taskId":"b"},)"
      R"("data":{"taskId":"t","taskType":"chat","modelName":"m","requestData":1}})");
  ASSERT_TRUE(m);
  auto t = decode_task_data(*m);
  ASSERT_TRUE(t.ok()) << t.error().chain();
  EXPECT_EQ(t->task_id, "t");

  // The body given as "payload" is checked at its own place.
  m = decode_inbound(R"({"type":"task:assign","payload":{"taskId":"a","taskId":"b"}})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(decode_task_data(*m).ok());
}

TEST(WireTest, TaskDataWithoutCreatedAtTakesTheDecodingTime) {
  const UtcTime before = utc_now();
  auto t = decode_task_data(json::parse(R"({"id":"t","type":"chat","modelName":"m",
                                             "requestData":{}})"));
  const UtcTime after = utc_now();
  ASSERT_TRUE(t.ok()) << t.error().chain();
  EXPECT_GE(t->created_at, before);
  EXPECT_LE(t->created_at, after);
}

TEST(WireTest, EnvelopeTimestampFraction) {
  const UtcTime second = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    UtcTime t;
    const char* stamp;
  };
  const std::vector<Case> cases = {
      {second, "2025-01-02T03:04:05+00:00"},
      {second + milliseconds{120}, "2025-01-02T03:04:05.120+00:00"},
      {second + microseconds{1}, "2025-01-02T03:04:05.000001+00:00"},
      {second + microseconds{123450}, "2025-01-02T03:04:05.123450+00:00"},
      {second + nanoseconds{1}, "2025-01-02T03:04:05.000000001+00:00"},
      {second + nanoseconds{999999999}, "2025-01-02T03:04:05.999999999+00:00"},
  };
  for (const auto& tc : cases) {
    auto text = encode_envelope_at("node:heartbeat", json{{"b", 1}, {"a", 2}}, tc.t);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, std::string(R"({"data":{"a":2,"b":1},"timestamp":")") + tc.stamp +
                         R"(","type":"node:heartbeat"})");
  }
}

TEST(WireTest, EnvelopeStampsTheCurrentTimeAndRefusesUnwritableData) {
  const UtcTime before = floor<nanoseconds>(utc_now());
  auto text = encode_envelope("task:accept", json{{"taskId", "t"}});
  ASSERT_TRUE(text.ok());
  auto parsed = json::parse(*text);
  auto stamp = parse_rfc3339(parsed["timestamp"].get<std::string>());
  ASSERT_TRUE(stamp.ok());
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, utc_now());

  auto bad = encode_envelope("x", json{{"s", "\xff"}});
  EXPECT_FALSE(bad.ok());
}

TEST(WireTest, HeartbeatNumbersKeepAFraction) {
  HeartbeatPayload p;
  p.cpu_percent = 12.0;
  p.memory_percent = 0.0;
  p.load_avg = 1.25;
  p.uptime = 3600;
  p.tasks_completed = 5;
  p.tasks_failed = 18446744073709551615u;
  auto text = encode_envelope_at("node:heartbeat", encode_heartbeat(p),
                                 sys_days{year{2025} / 1 / 1});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"data":{"cpuPercent":12.0,"loadAvg":1.25,"memoryPercent":0.0,"status":"online",)"
            R"("tasksCompleted":5,"tasksFailed":18446744073709551615,"uptime":3600},)"
            R"("timestamp":"2025-01-01T00:00:00+00:00","type":"node:heartbeat"})");

  HeartbeatPayload odd;
  odd.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  odd.memory_percent = std::numeric_limits<double>::infinity();
  odd.load_avg = 100.0;
  auto j = encode_heartbeat(odd);
  EXPECT_EQ(dump_compact(j).value(),
            R"({"cpuPercent":0.0,"loadAvg":100.0,"memoryPercent":0.0,"status":"online",)"
            R"("tasksCompleted":0,"tasksFailed":0,"uptime":0})");
}

TEST(WireTest, TaskMessagesEncodeAsEnvelopesOfTheirKind) {
  const UtcTime t = sys_days{year{2025} / 1 / 1};
  struct Case {
    TaskMessage message;
    const char* envelope;
  };
  const std::vector<Case> cases = {
      {TaskMessage::accept("t1"),
       R"({"data":{"taskId":"t1"},"timestamp":"2025-01-01T00:00:00+00:00","type":"task:accept"})"},
      {TaskMessage::reject("t1"),
       R"({"data":{"reason":"node at capacity","taskId":"t1"},)"
       R"("timestamp":"2025-01-01T00:00:00+00:00","type":"task:reject"})"},
      {TaskMessage::progress_of("t1", 10),
       R"({"data":{"progress":10,"taskId":"t1"},)"
       R"("timestamp":"2025-01-01T00:00:00+00:00","type":"task:progress"})"},
      {TaskMessage::complete("t1", 1234, "hi \"there\"", 4294967295u, 7),
       R"({"data":{"processingTimeMs":1234,"result":{"response":"hi \"there\"",)"
       R"("tokens":{"input":4294967295,"output":7}},"taskId":"t1"},)"
       R"("timestamp":"2025-01-01T00:00:00+00:00","type":"task:complete"})"},
      {TaskMessage::fail("t1", 0, "task timed out after 120s"),
       R"({"data":{"error":"task timed out after 120s","processingTimeMs":0,"taskId":"t1"},)"
       R"("timestamp":"2025-01-01T00:00:00+00:00","type":"task:fail"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message.type());
    auto text = encode_envelope_at(tc.message.type(), tc.message.data(), t);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, tc.envelope);
  }
  auto now = encode_task_message(TaskMessage::accept("t9"));
  ASSERT_TRUE(now.ok());
  const json sent = json::parse(*now);
  EXPECT_EQ(sent["type"], "task:accept");
  EXPECT_TRUE(parse_rfc3339(sent["timestamp"].get<std::string>()).ok());
  // A response that is not UTF-8 is refused rather than sent as a broken frame.
  EXPECT_FALSE(encode_task_message(TaskMessage::complete("t1", 1, "\xC3", 1, 1)).ok());
}

}  // namespace
}  // namespace zv
