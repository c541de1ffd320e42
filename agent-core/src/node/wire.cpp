#include "node/wire.h"

#include <cmath>
#include <utility>

namespace zv {

namespace {

constexpr const char* kTaskDecodeError = "failed to deserialise task payload";

// A required string member that may also be given under `alias`; both names at once is an
// error, as is either name given twice.
Result<std::string> aliased_string(const ObjectReader& r, const char* name, const char* alias) {
  const bool has_name = r.has(name);
  const bool has_alias = r.has(alias);
  if (has_name && has_alias) {
    return Error("member `" + std::string(name) + "` is given both as `" + name + "` and as `" +
                 alias + "`");
  }
  if (has_alias) return r.string(alias);
  return r.string(name);
}

json measurement(double v) { return json(std::isfinite(v) ? v : 0.0); }

}  // namespace

Result<std::string> encode_envelope_at(std::string_view type, const json& data, UtcTime at) {
  // Written around the data's own text instead of dumping a new document that holds a copy of
  // it: the same text, members in ascending name order as every object is written.
  std::string out;
  out.reserve(256);
  out.append(R"({"data":)");
  auto written = append_compact(out, data);
  if (!written) return std::move(written).error();
  out.append(R"(,"timestamp":")");
  append_rfc3339(out, at);
  out.append(R"(","type":)");
  if (auto typed = append_string(out, type); !typed) return std::move(typed).error();
  out += '}';
  return out;
}

Result<std::string> encode_envelope(std::string_view type, const json& data) {
  return encode_envelope_at(type, data, utc_now());
}

std::optional<InboundMessage> decode_inbound(std::string_view text) {
  // The envelope's other members (its timestamp) are read through but not kept.
  static constexpr std::string_view kRead[] = {"type", "data", "payload"};
  auto parsed = parse_json(text, kRead);
  if (!parsed) return std::nullopt;
  InboundMessage out;
  json& doc = parsed->value;
  if (doc.is_object()) {
    if (auto it = doc.find("type"); it != doc.end() && it->is_string()) {
      out.type = it->get<std::string>();
    }
    if (auto it = doc.find("data"); it != doc.end()) {
      out.body = std::move(*it);
      out.body_path = "/data";
    } else if (auto it2 = doc.find("payload"); it2 != doc.end()) {
      out.body = std::move(*it2);
      out.body_path = "/payload";
    }
  }
  out.duplicates = std::move(parsed->duplicates);
  return out;
}

std::string error_message_of(const json& body) {
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "unknown";
}

Result<TaskData> decode_task_data(const json& body, const DuplicateSet* duplicates,
                                  const std::string& path, UtcTime now) {
  auto fail = [](const Error& cause) { return Error(kTaskDecodeError).caused_by(cause); };
  auto reader = ObjectReader::open(body, duplicates, path);
  if (!reader) return fail(reader.error());
  const ObjectReader& r = *reader;

  TaskData out;
  auto task_id = aliased_string(r, "taskId", "id");
  if (!task_id) return fail(task_id.error());
  auto task_type = aliased_string(r, "taskType", "type");
  if (!task_type) return fail(task_type.error());
  auto model = r.string("modelName");
  if (!model) return fail(model.error());
  const json* request = r.find("requestData");
  if (request == nullptr) return fail(Error("missing member `requestData`"));
  auto priority = r.uint_or("priority", 0, 255);
  if (!priority) return fail(priority.error());
  out.created_at = now;
  if (r.has("createdAt")) {
    auto text = r.string("createdAt");
    if (!text) return fail(text.error());
    auto at = parse_rfc3339(*text);
    if (!at) return fail(Error("member `createdAt`").caused_by(at.error()));
    out.created_at = *at;
  }
  out.task_id = std::move(*task_id);
  out.task_type = std::move(*task_type);
  out.model_name = std::move(*model);
  out.request_data = *request;
  out.priority = static_cast<std::uint8_t>(*priority);
  return out;
}

Result<TaskData> decode_task_data(const InboundMessage& message, UtcTime now) {
  return decode_task_data(message.body, &message.duplicates, message.body_path, now);
}

json encode_heartbeat(const HeartbeatPayload& p) {
  json j = json::object();
  j["status"] = p.status;
  j["cpuPercent"] = measurement(p.cpu_percent);
  j["memoryPercent"] = measurement(p.memory_percent);
  j["loadAvg"] = measurement(p.load_avg);
  j["uptime"] = p.uptime;
  j["tasksCompleted"] = p.tasks_completed;
  j["tasksFailed"] = p.tasks_failed;
  return j;
}

TaskMessage TaskMessage::accept(std::string task_id) {
  TaskMessage m;
  m.kind = Kind::kAccept;
  m.task_id = std::move(task_id);
  return m;
}

TaskMessage TaskMessage::reject(std::string task_id) {
  TaskMessage m;
  m.kind = Kind::kReject;
  m.task_id = std::move(task_id);
  m.text = "node at capacity";
  return m;
}

TaskMessage TaskMessage::progress_of(std::string task_id, std::uint64_t progress) {
  TaskMessage m;
  m.kind = Kind::kProgress;
  m.task_id = std::move(task_id);
  m.progress = progress;
  return m;
}

TaskMessage TaskMessage::complete(std::string task_id, std::uint64_t processing_time_ms,
                                  std::string response, std::uint32_t input_tokens,
                                  std::uint32_t output_tokens) {
  TaskMessage m;
  m.kind = Kind::kComplete;
  m.task_id = std::move(task_id);
  m.processing_time_ms = processing_time_ms;
  m.text = std::move(response);
  m.input_tokens = input_tokens;
  m.output_tokens = output_tokens;
  return m;
}

TaskMessage TaskMessage::fail(std::string task_id, std::uint64_t processing_time_ms,
                              std::string error) {
  TaskMessage m;
  m.kind = Kind::kFail;
  m.task_id = std::move(task_id);
  m.processing_time_ms = processing_time_ms;
  m.text = std::move(error);
  return m;
}

const char* TaskMessage::type() const {
  switch (kind) {
    case Kind::kAccept:
      return "task:accept";
    case Kind::kReject:
      return "task:reject";
    case Kind::kProgress:
      return "task:progress";
    case Kind::kComplete:
      return "task:complete";
    case Kind::kFail:
      return "task:fail";
  }
  return "unknown";
}

// Built member by member: an initializer list builds every member as a two-element array
// first, and these are written several times per task.
json TaskMessage::data() const {
  json j = json::object();
  j["taskId"] = task_id;
  switch (kind) {
    case Kind::kAccept:
      break;
    case Kind::kReject:
      j["reason"] = text;
      break;
    case Kind::kProgress:
      j["progress"] = progress;
      break;
    case Kind::kComplete: {
      json tokens = json::object();
      tokens["input"] = input_tokens;
      tokens["output"] = output_tokens;
      json result = json::object();
      result["response"] = text;
      result["tokens"] = std::move(tokens);
      j["processingTimeMs"] = processing_time_ms;
      j["result"] = std::move(result);
      break;
    }
    case Kind::kFail:
      j["processingTimeMs"] = processing_time_ms;
      j["error"] = text;
      break;
  }
  return j;
}

Result<std::string> encode_task_message(const TaskMessage& message) {
  return encode_envelope(message.type(), message.data());
}

namespace {

// The bytes of `text` as a JSON string literal, quotes included.
std::size_t literal_size(std::string_view text) {
  std::size_t n = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;  // \u00XX
    } else {
      n += 1;
    }
  }
  return n;
}

}  // namespace

std::size_t frame_size_bound(const TaskMessage& message) {
  // Member names, the type, the timestamp and up to four 20-digit numbers take far less.
  constexpr std::size_t kFixedPart = 512;
  return kFixedPart + literal_size(message.task_id) + literal_size(message.text);
}

}  // namespace zv
