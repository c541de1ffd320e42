#pragma once

// The messages exchanged with the backend over the node WebSocket: the outbound envelope, the
// reading of inbound messages, the assigned task record, the heartbeat body and the task
// messages the node sends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"

namespace zv {

// The envelope {data, timestamp, type}, compact with members in ascending name order, stamped
// with the current UTC time. Fails only when `data` cannot be written as JSON.
Result<std::string> encode_envelope(std::string_view type, const json& data);
// The same, stamped with `at`.
Result<std::string> encode_envelope_at(std::string_view type, const json& data, UtcTime at);

// One message from the backend.
struct InboundMessage {
  // The string member `type` of an object document, else "".
  std::string type;
  // The member `data` when present (null included), else `payload`, else null.
  json body;
  // Members given twice in the body (or as `type`, `data` or `payload` of the envelope; its
  // other members are not kept), and the JSON pointer of `body` in the received text, so that
  // a record decoded from the body can still refuse a member given twice.
  DuplicateSet duplicates;
  std::string body_path;
};

// nullopt when `text` is not a JSON document; such a message is dropped without a trace.
std::optional<InboundMessage> decode_inbound(std::string_view text);

// The text of an "error" message: the body's string member `message`, else "unknown".
std::string error_message_of(const json& body);

// The body of "task:assign".
struct TaskData {
  std::string task_id;
  std::string task_type;
  std::string model_name;
  json request_data;  // any value, null included
  std::uint8_t priority = 0;
  UtcTime created_at{};
};

// Decodes a task assignment. `duplicates` and `path` locate `body` in its document; without
// them a member given twice in the original text cannot be seen. `now` stands in for a missing
// `createdAt`. Errors read "failed to deserialise task payload" with the reason as the cause.
Result<TaskData> decode_task_data(const json& body, const DuplicateSet* duplicates = nullptr,
                                  const std::string& path = {}, UtcTime now = utc_now());
Result<TaskData> decode_task_data(const InboundMessage& message, UtcTime now = utc_now());

// The body of "node:heartbeat".
struct HeartbeatPayload {
  std::string status = "online";
  double cpu_percent = 0;
  double memory_percent = 0;
  double load_avg = 0;
  std::uint64_t uptime = 0;  // seconds since boot
  std::uint64_t tasks_completed = 0;
  std::uint64_t tasks_failed = 0;
};

// The seven members; the three measurements are always written with a fractional part (12.0),
// and a measurement that is not a finite number is written as 0.0.
json encode_heartbeat(const HeartbeatPayload& payload);

// A message the node sends about one of its tasks. The pump encodes it once, as an envelope
// whose type names the kind and whose data holds the kind's members.
struct TaskMessage {
  enum class Kind : std::uint8_t { kAccept, kReject, kProgress, kComplete, kFail };

  Kind kind = Kind::kAccept;
  std::string task_id;
  std::uint64_t progress = 0;            // progress: 10 when started, 100 when done
  std::uint64_t processing_time_ms = 0;  // complete and fail
  std::string text;                 // complete: the response; fail: the error; reject: the reason
  std::uint32_t input_tokens = 0;   // complete
  std::uint32_t output_tokens = 0;  // complete
  // For the node's own observers (logs, metrics), never encoded: the task's type and model as
  // its assignment named them (the backend knows both already), and when the message was
  // queued for sending (the pump may see it later).
  std::string task_type;
  std::string model_name;
  std::chrono::steady_clock::time_point queued_at{};

  static TaskMessage accept(std::string task_id);
  // The reason is "node at capacity".
  static TaskMessage reject(std::string task_id);
  static TaskMessage progress_of(std::string task_id, std::uint64_t progress);
  static TaskMessage complete(std::string task_id, std::uint64_t processing_time_ms,
                              std::string response, std::uint32_t input_tokens,
                              std::uint32_t output_tokens);
  static TaskMessage fail(std::string task_id, std::uint64_t processing_time_ms, std::string error);

  // "task:accept", "task:reject", "task:progress", "task:complete" or "task:fail".
  [[nodiscard]] const char* type() const;
  // The envelope's data: {taskId} and the kind's members (reason; progress; processingTimeMs
  // with result {response, tokens {input, output}} or with error).
  [[nodiscard]] json data() const;
};

// The envelope text of a task message, stamped with the current time. Fails only when a text
// of the message is not UTF-8.
Result<std::string> encode_task_message(const TaskMessage& message);

// The largest frame the node sends: as large as the largest it reads. A larger one is never
// built, so an answer that would need one fails its task instead.
inline constexpr std::size_t kMaxOutboundFrame = std::size_t{16} << 20;

// No fewer bytes than the envelope text of `message` takes, counted without writing it.
std::size_t frame_size_bound(const TaskMessage& message);

}  // namespace zv
