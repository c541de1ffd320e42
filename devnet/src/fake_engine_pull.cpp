// The development engine's model pulls (/api/pull: streamed JSON lines, or one answer with
// "stream": false), and how an answer goes out on the wire: whole, as plain text, or streamed
// one JSON line at a time.

#include <algorithm>
#include <utility>

#include "devnet/src/fake_engine_internal.h"
#include "devnet/src/fake_engine_state.h"

namespace zv::devnet {

using engine_detail::Line;
using engine_detail::ollama_error;
using engine_detail::string_member;
using std::chrono::milliseconds;

namespace {

std::string to_text(const ordered_json& value) {
  // Request texts were valid UTF-8 when parsed and token cuts never split a character, so
  // replacement never happens; it keeps a stray byte from throwing inside the handler.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

engine_detail::Answer FakeEngine::State::pull(const ServerRequest& req) {
  const auto body = engine_detail::parse_object(req.body);
  if (!body) return ollama_error(400, "invalid request body: expected a JSON object");
  auto name = string_member(*body, "name");
  if (name && name->empty()) name = string_member(*body, "model");
  if (!name || name->empty()) return ollama_error(400, "model is required");
  const auto stream_it = body->find("stream");
  if (stream_it != body->end() && !stream_it->is_boolean()) {
    return ollama_error(400, "stream must be a boolean");
  }
  const bool stream = stream_it == body->end() || stream_it->get<bool>();
  const std::string model = engine_detail::normalize_model_name(*name);
  const milliseconds step = pacing(options.pull.line_delay);

  Answer a;
  a.streamed = true;
  a.lines.push_back(Line{milliseconds(0), ordered_json{{"status", "pulling manifest"}}});
  if (unpullable(model)) {
    const std::string error = "pull model manifest: file does not exist";
    if (!stream) return ollama_error(500, error);
    a.lines.push_back(Line{step, ordered_json{{"error", error}}});
    return a;
  }

  // The model blob, then small template, licence and parameter layers.
  const std::uint64_t total = engine_detail::pull_size(model);
  const std::uint64_t small[] = {1482, 11343, 487};
  std::uint64_t blob = total;
  for (auto s : small) blob -= s;
  std::vector<std::uint64_t> layers = {blob, small[0], small[1], small[2]};
  const unsigned steps = std::max(1u, options.pull.progress_steps);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string digest =
        engine_detail::hex_digest("layer:" + model + ":" + std::to_string(i));
    ordered_json head;
    head["status"] = "pulling " + digest.substr(0, 12);
    head["digest"] = "sha256:" + digest;
    head["total"] = layers[i];
    a.lines.push_back(Line{step, head});
    const unsigned n = i == 0 ? steps : 1;
    for (unsigned k = 1; k <= n; ++k) {
      ordered_json progress = head;
      progress["completed"] = layers[i] / n * k + (k == n ? layers[i] % n : 0);
      a.lines.push_back(Line{step, std::move(progress)});
    }
  }
  for (const char* status : {"verifying sha256 digest", "writing manifest", "success"}) {
    a.lines.push_back(Line{step, ordered_json{{"status", status}}});
  }

  EngineModel pulled(model);
  pulled.size = total;
  pulled.modified_at = format_rfc3339(utc_now());
  a.registers = std::move(pulled);
  if (!stream) {
    a.streamed = false;
    for (const auto& line : a.lines) a.delay += line.delay;
    a.lines.clear();
    a.body["status"] = "success";
  }
  return a;
}

Reply FakeEngine::State::render(const Answer& a) const {
  if (a.plain_text) {
    Reply r(a.status, *a.plain_text);
    r.headers.push_back(HttpHeader{"Content-Type", "text/plain; charset=utf-8"});
    return r;
  }
  if (!a.streamed) return Reply::json(a.status, to_text(a.body));

  Reply r;
  r.status = a.status;
  r.headers.push_back(HttpHeader{"Content-Type", "application/x-ndjson"});
  const std::size_t piece = options.pull.chunk_bytes;
  if (piece == 0) {
    for (const auto& line : a.lines)
      r.chunks.push_back(Chunk{line.delay, to_text(line.value) + "\n"});
    return r;
  }
  // Cut the whole stream into fixed pieces; each line's delay goes before the piece in which
  // the line starts, so the pacing is kept while boundaries fall inside lines.
  std::string text;
  std::vector<std::pair<std::size_t, milliseconds>> starts;
  for (const auto& line : a.lines) {
    starts.emplace_back(text.size(), line.delay);
    text += to_text(line.value);
    text += '\n';
  }
  std::size_t next_start = 0;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t end = std::min(text.size(), at + piece);
    milliseconds delay{0};
    while (next_start < starts.size() && starts[next_start].first < end) {
      delay += starts[next_start].second;
      ++next_start;
    }
    r.chunks.push_back(Chunk{delay, text.substr(at, end - at)});
  }
  return r;
}

}  // namespace zv::devnet
