#include "tasks/task_runner.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zv {

namespace {

// to_chars writes exponents with a sign and at least two digits ("1e-07", "1e+22"); the
// shortest form drops the "+" and the leading zeros.
void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    return;
  }
  out += text.substr(0, e + 1);
  std::size_t i = e + 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') out += '-';
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out += text.substr(i);
}

}  // namespace

std::string format_embedding(const std::vector<double>& values) {
  std::string out;
  out.reserve(2 + values.size() * 12);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_number(out, values[i]);
  }
  out += ']';
  return out;
}

TaskRunner::TaskRunner(std::shared_ptr<const AiEngine> engine) : engine_(std::move(engine)) {}

Awaitable<Result<InferenceResult>> TaskRunner::run(const TaskData& task) const {
  std::string no_path;
  return run(task, nullptr, std::move(no_path));
}

Awaitable<Result<InferenceResult>> TaskRunner::run(const TaskData& task,
                                                   const DuplicateSet* duplicates,
                                                   std::string request_path) const {
  if (task.task_type == "chat") {
    auto payload = decode_chat_payload(task.request_data, duplicates, request_path);
    if (!payload) co_return Error("invalid chat payload").caused_by(payload.error());
    co_return co_await engine_->chat(task.model_name, std::move(payload->messages),
                                     payload->max_tokens, payload->temperature);
  }
  if (task.task_type == "completion") {
    auto payload = decode_completion_payload(task.request_data, duplicates, request_path);
    if (!payload) co_return Error("invalid completion payload").caused_by(payload.error());
    co_return co_await engine_->complete(task.model_name, std::move(payload->prompt),
                                         payload->max_tokens, payload->temperature);
  }
  if (task.task_type == "embedding") {
    auto payload = decode_embedding_payload(task.request_data, duplicates, request_path);
    if (!payload) co_return Error("invalid embedding payload").caused_by(payload.error());
    auto embedded = co_await engine_->embed(task.model_name, std::move(payload->input));
    if (!embedded) co_return std::move(embedded).error();
    co_return InferenceResult{format_embedding(embedded->embedding), embedded->input_tokens,
                              embedded->output_tokens};
  }
  co_return Error("unsupported task type: " + task.task_type);
}

}  // namespace zv
