#include "devnet/src/fake_engine.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "devnet/src/fake_engine_internal.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace zv::devnet {

using engine_detail::complete_model;
using engine_detail::normalize_model_name;
using std::chrono::milliseconds;

namespace {

enum class Api : std::uint8_t { kOllama, kOpenAi };

struct Line {
  milliseconds delay{0};
  ordered_json value;
};

// The engine's own answer to one request, before any script acts on it.
struct Answer {
  Api api = Api::kOllama;
  unsigned status = 200;
  ordered_json body;
  bool streamed = false;
  std::vector<Line> lines;                // the body of a streamed answer, one JSON per line
  std::optional<std::string> plain_text;  // a text/plain answer instead of JSON
  milliseconds delay{0};
  // Added to the model list once the whole answer is due, when it is sent whole.
  std::optional<EngineModel> registers;
};

std::string to_text(const ordered_json& value) {
  // Request texts were valid UTF-8 when parsed and token cuts never split a character, so
  // replacement never happens; it keeps a stray byte from throwing inside the handler.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Answer ollama_error(unsigned status, std::string message) {
  Answer a;
  a.status = status;
  a.body["error"] = std::move(message);
  return a;
}

Answer openai_error(unsigned status, std::string message, std::string_view type,
                    std::optional<std::string_view> code = std::nullopt) {
  Answer a;
  a.api = Api::kOpenAi;
  a.status = status;
  ordered_json error;
  error["message"] = std::move(message);
  error["type"] = type;
  error["param"] = nullptr;
  error["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
  a.body["error"] = std::move(error);
  return a;
}

Answer error_of(Api api, unsigned status, std::string message) {
  if (api == Api::kOllama) return ollama_error(status, std::move(message));
  return openai_error(status, std::move(message),
                      status >= 500 ? "server_error" : "invalid_request_error");
}

std::optional<json> parse_object(const std::string& body) {
  auto value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Reads an optional string member: absent gives "", another type gives nullopt.
std::optional<std::string> string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Compares in time that depends only on the lengths, so that a caller cannot find the key
// byte by byte from answer times.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(utc_now().time_since_epoch()).count();
}

// A token limit from a request member: absent gives "no limit"; it must be an integer.
// Negative values mean no limit (Ollama's convention for num_predict).
struct Limit {
  bool valid = true;
  std::optional<std::size_t> tokens;
};

Limit read_limit(const json& object, const char* key, bool negative_allowed) {
  Limit out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (it->is_number_unsigned()) {
    out.tokens = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    out.valid = negative_allowed;
  } else {
    out.valid = false;
  }
  return out;
}

bool number_or_absent(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_number();
}

// The generated text and its counts for one input under a token limit.
struct Generated {
  std::string text;
  std::uint32_t output_tokens = 0;
  bool cut = false;
};

Generated generate(std::string_view input, std::optional<std::size_t> limit) {
  Generated g;
  const std::string full = FakeEngine::answer_text(input);
  g.text = limit ? std::string(FakeEngine::first_tokens(full, *limit)) : full;
  g.cut = g.text.size() != full.size();
  g.output_tokens = FakeEngine::count_tokens(g.text);
  return g;
}

void add_ollama_timings(ordered_json& body, std::uint32_t prompt_tokens,
                        std::uint32_t output_tokens) {
  // Durations in nanoseconds, as if prompts ran at 10k and answers at 1k tokens per second.
  const std::uint64_t prompt_ns = std::uint64_t{prompt_tokens} * 100'000;
  const std::uint64_t eval_ns = std::uint64_t{output_tokens} * 1'000'000;
  body["total_duration"] = prompt_ns + eval_ns;
  body["load_duration"] = 0;
  body["prompt_eval_count"] = prompt_tokens;
  body["prompt_eval_duration"] = prompt_ns;
  body["eval_count"] = output_tokens;
  body["eval_duration"] = eval_ns;
}

ordered_json openai_usage(std::uint32_t prompt_tokens, std::optional<std::uint32_t> completion) {
  ordered_json usage;
  usage["prompt_tokens"] = prompt_tokens;
  if (completion) usage["completion_tokens"] = *completion;
  usage["total_tokens"] = prompt_tokens + completion.value_or(0);
  return usage;
}

void cut_mid_body(Reply& r) {
  if (r.chunks.empty()) {
    r.declared_length = r.body.size();
    r.body.resize(r.body.size() / 2);
  } else {
    std::size_t total = 0;
    for (const auto& c : r.chunks) total += c.data.size();
    std::size_t keep = total / 2;
    std::vector<Chunk> kept;
    for (auto& c : r.chunks) {
      if (keep == 0) break;
      if (c.data.size() > keep) c.data.resize(keep);
      keep -= c.data.size();
      kept.push_back(std::move(c));
    }
    r.chunks = std::move(kept);
  }
  r.end_abruptly = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scripts

Scripted Scripted::replace(Reply reply) {
  Scripted s;
  s.answer = std::move(reply);
  return s;
}

Scripted Scripted::with_status(unsigned code) {
  Scripted s;
  s.status = code;
  return s;
}

Scripted Scripted::editing(std::function<void(ordered_json&)> edit) {
  Scripted s;
  s.edit = std::move(edit);
  return s;
}

Scripted Scripted::delayed(milliseconds delay) {
  Scripted s;
  s.delay = delay;
  return s;
}

Scripted Scripted::failing(Fault fault) {
  Scripted s;
  s.fault = fault;
  return s;
}

// ---------------------------------------------------------------------------------------------
// State

struct FakeEngine::State {
  explicit State(Options o) : options(std::move(o)) {
    api_key = options.api_key;
    answer_delay = options.answer_delay;
    for (auto& m : options.models) listed.push_back(Held{complete_model(std::move(m)), {}});
    options.models.clear();
  }

  struct Held {
    EngineModel model;
    Clock::time_point listed_from;
  };
  struct Pending {
    std::string path;
    Scripted script;
    std::size_t left = 0;
  };

  // Fixed after construction.
  Options options;
  std::atomic<std::uint64_t> next_id{1};

  mutable std::mutex mutex;
  std::vector<Held> listed;
  std::optional<std::string> api_key;
  milliseconds answer_delay{0};
  std::deque<Pending> scripts;

  [[nodiscard]] milliseconds pacing(milliseconds d) const {
    return options.instant ? milliseconds(0) : d;
  }

  std::optional<Scripted> take_script(std::string_view path) {
    std::lock_guard lock(mutex);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->path != path) continue;
      Scripted s = it->script;
      if (it->left != kEveryRequest && --it->left == 0) scripts.erase(it);
      return s;
    }
    return std::nullopt;
  }

  void put_model(EngineModel model, Clock::time_point from) {
    model = complete_model(std::move(model));
    std::lock_guard lock(mutex);
    std::erase_if(listed, [&](const Held& h) { return h.model.name == model.name; });
    listed.push_back(Held{std::move(model), from});
  }

  [[nodiscard]] std::vector<EngineModel> models_now() const {
    const auto now = Clock::now();
    std::vector<EngineModel> out;
    std::lock_guard lock(mutex);
    for (const auto& h : listed) {
      if (h.listed_from <= now) out.push_back(h.model);
    }
    return out;
  }

  [[nodiscard]] bool has_model(std::string_view name) const {
    const auto wanted = normalize_model_name(name);
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    return std::any_of(listed.begin(), listed.end(), [&](const Held& h) {
      return h.model.name == wanted && h.listed_from <= now;
    });
  }

  [[nodiscard]] bool unpullable(std::string_view name) const {
    const auto wanted = normalize_model_name(name);
    return std::any_of(options.unpullable.begin(), options.unpullable.end(),
                       [&](const std::string& n) { return normalize_model_name(n) == wanted; });
  }

  [[nodiscard]] milliseconds inference_delay() const {
    std::lock_guard lock(mutex);
    return pacing(answer_delay);
  }

  Reply handle(const ServerRequest& req);
  Answer route(const ServerRequest& req);
  Reply finish(Answer answer, const std::optional<Scripted>& script);
  [[nodiscard]] Reply render(const Answer& a) const;

  Answer tags() const;
  Answer openai_models() const;
  Answer version() const;
  Answer ollama_generate(const ServerRequest& req);
  Answer ollama_chat(const ServerRequest& req);
  Answer ollama_embeddings(const ServerRequest& req);
  Answer pull(const ServerRequest& req);
  std::optional<Answer> refuse_key(const ServerRequest& req) const;
  Answer openai_completion(const ServerRequest& req);
  Answer openai_chat(const ServerRequest& req);
  Answer openai_embeddings(const ServerRequest& req);
};

Reply FakeEngine::State::handle(const ServerRequest& req) {
  const auto script = take_script(req.path);
  Answer answer;
  try {
    answer = route(req);
  } catch (const std::exception&) {
    // A fault of the engine itself; the client sees a server error rather than a dropped
    // connection from an exception escaping into the server.
    answer = ollama_error(500, "zv-devnet engine: internal error");
  }
  Reply reply = finish(std::move(answer), script);
  if (options.log) {
    options.log(req.method + " " + req.path + " -> " +
                (reply.never_answer || reply.close_without_answer ? std::string("no answer")
                                                                  : std::to_string(reply.status)) +
                (script ? " (scripted)" : ""));
  }
  return reply;
}

Answer FakeEngine::State::route(const ServerRequest& req) {
  struct Route {
    std::string_view path;
    std::string_view method;
    Api api;
    Answer (State::*serve)(const ServerRequest&);
  };
  static const Route kRoutes[] = {
      {"/api/generate", "POST", Api::kOllama, &State::ollama_generate},
      {"/api/chat", "POST", Api::kOllama, &State::ollama_chat},
      {"/api/embeddings", "POST", Api::kOllama, &State::ollama_embeddings},
      {"/api/pull", "POST", Api::kOllama, &State::pull},
      {"/v1/completions", "POST", Api::kOpenAi, &State::openai_completion},
      {"/v1/chat/completions", "POST", Api::kOpenAi, &State::openai_chat},
      {"/v1/embeddings", "POST", Api::kOpenAi, &State::openai_embeddings},
  };
  if (req.path == "/api/tags" || req.path == "/api/version" || req.path == "/") {
    if (req.method != "GET" && req.method != "HEAD") return ollama_error(405, "method not allowed");
    if (req.path == "/api/tags") return tags();
    if (req.path == "/api/version") return version();
    Answer a;
    a.plain_text = "zv-devnet engine is running (development server, no model runs here)";
    return a;
  }
  if (req.path == "/v1/models") {
    if (auto refused = refuse_key(req)) return std::move(*refused);
    if (req.method != "GET") return error_of(Api::kOpenAi, 405, "method not allowed");
    return openai_models();
  }
  for (const auto& r : kRoutes) {
    if (req.path != r.path) continue;
    if (r.api == Api::kOpenAi) {
      if (auto refused = refuse_key(req)) return std::move(*refused);
    }
    if (req.method != r.method) return error_of(r.api, 405, "method not allowed");
    return (this->*r.serve)(req);
  }
  Answer a;
  a.status = 404;
  a.plain_text = "404 page not found";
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

Reply FakeEngine::State::finish(Answer answer, const std::optional<Scripted>& script) {
  Reply r;
  bool whole = true;
  milliseconds delay = answer.delay;
  if (script && script->answer) {
    r = *script->answer;
    whole = false;
    delay = r.delay;
  } else if (script && script->status) {
    r = render(error_of(answer.api, *script->status,
                        "zv-devnet engine: scripted status " + std::to_string(*script->status)));
    whole = false;
    delay = milliseconds(0);
  } else {
    if (script && script->edit) {
      if (answer.streamed) {
        for (auto& line : answer.lines) script->edit(line.value);
      } else {
        script->edit(answer.body);
      }
    }
    r = render(answer);
    using Fault = Scripted::Fault;
    const Fault fault = script ? script->fault : Fault::kNone;
    whole = fault == Fault::kNone;
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kNeverAnswer:
        r.never_answer = true;
        break;
      case Fault::kCloseWithoutAnswer:
        r.close_without_answer = true;
        break;
      case Fault::kCloseMidBody:
        cut_mid_body(r);
        break;
      case Fault::kMalformedBody:
        r.status = 200;
        if (r.chunks.empty()) {
          r.body.resize(r.body.size() / 2);
        } else {
          for (auto& c : r.chunks) {
            if (!c.data.empty() && c.data.back() == '\n') c.data.pop_back();
            c.data.resize(c.data.size() / 2);
            c.data += '\n';
          }
        }
        break;
    }
  }
  if (script) delay += script->delay;
  r.delay = delay;
  if (whole && answer.registers) {
    // Listed from the moment the answer's last piece is due: a client that has read the whole
    // answer always finds the model, and none finds it earlier.
    Clock::duration due = delay;
    for (const auto& c : r.chunks) due += c.delay;
    put_model(std::move(*answer.registers), Clock::now() + due);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Ollama

Answer FakeEngine::State::tags() const {
  Answer a;
  a.body["models"] = ordered_json::array();
  for (const auto& m : models_now()) a.body["models"].push_back(engine_detail::tags_entry(m));
  return a;
}

// The OpenAI-compatible service's model list: the same models, as that API names them.
Answer FakeEngine::State::openai_models() const {
  Answer a;
  a.body["object"] = "list";
  a.body["data"] = ordered_json::array();
  for (const auto& m : models_now()) {
    a.body["data"].push_back(
        ordered_json{{"id", m.name}, {"object", "model"}, {"created", 0}, {"owned_by", "zv-devnet"}});
  }
  return a;
}

Answer FakeEngine::State::version() const {
  Answer a;
  a.body["version"] = options.version;
  return a;
}

namespace {

// The checks shared by generate and chat: a JSON object with a model name and "stream": false.
// On success `model` holds the name as requested.
std::optional<Answer> check_ollama_request(const std::optional<json>& body, std::string& model) {
  if (!body) return ollama_error(400, "invalid request body: expected a JSON object");
  const auto m = body->find("model");
  if (m == body->end() || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return ollama_error(400, "model is required");
  }
  model = m->get<std::string>();
  const auto stream = body->find("stream");
  if (stream == body->end() || !stream->is_boolean() || stream->get<bool>()) {
    return ollama_error(400, "zv-devnet engine serves only \"stream\": false");
  }
  return std::nullopt;
}

// Reads "options": absent or an object with an integer num_predict and a numeric temperature.
std::optional<Answer> read_ollama_options(const json& body, std::optional<std::size_t>& limit) {
  const auto it = body.find("options");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) return ollama_error(400, "options must be an object");
  const Limit l = read_limit(*it, "num_predict", true);
  if (!l.valid) return ollama_error(400, "num_predict must be an integer");
  if (!number_or_absent(*it, "temperature")) {
    return ollama_error(400, "temperature must be a number");
  }
  limit = l.tokens;
  return std::nullopt;
}

Answer model_not_found(std::string_view model) {
  return ollama_error(404, "model '" + std::string(model) + "' not found");
}

}  // namespace

Answer FakeEngine::State::ollama_generate(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  std::string model;
  if (auto refused = check_ollama_request(body, model)) return std::move(*refused);
  const auto prompt = string_member(*body, "prompt");
  if (!prompt) return ollama_error(400, "prompt must be a string");
  std::optional<std::size_t> limit;
  if (auto refused = read_ollama_options(*body, limit)) return std::move(*refused);
  if (!has_model(model)) return model_not_found(model);

  const Generated g = generate(*prompt, limit);
  Answer a;
  a.delay = inference_delay();
  a.body["model"] = model;
  a.body["created_at"] = format_rfc3339(utc_now());
  a.body["response"] = g.text;
  a.body["done"] = true;
  a.body["done_reason"] = g.cut ? "length" : "stop";
  add_ollama_timings(a.body, count_tokens(*prompt), g.output_tokens);
  return a;
}

Answer FakeEngine::State::ollama_chat(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  std::string model;
  if (auto refused = check_ollama_request(body, model)) return std::move(*refused);
  const auto messages = body->find("messages");
  if (messages == body->end() || !messages->is_array()) {
    return ollama_error(400, "messages must be an array");
  }
  std::uint32_t prompt_tokens = 0;
  std::string last_user;
  for (const auto& m : *messages) {
    if (!m.is_object()) return ollama_error(400, "each message must be an object");
    const auto role = string_member(m, "role");
    const auto content = string_member(m, "content");
    if (!role || !content) return ollama_error(400, "role and content must be strings");
    prompt_tokens += count_tokens(*content);
    if (*role == "user") last_user = *content;
  }
  std::optional<std::size_t> limit;
  if (auto refused = read_ollama_options(*body, limit)) return std::move(*refused);
  if (!has_model(model)) return model_not_found(model);

  const Generated g = generate(last_user, limit);
  Answer a;
  a.delay = inference_delay();
  a.body["model"] = model;
  a.body["created_at"] = format_rfc3339(utc_now());
  a.body["message"] = ordered_json{{"role", "assistant"}, {"content", g.text}};
  a.body["done_reason"] = g.cut ? "length" : "stop";
  a.body["done"] = true;
  add_ollama_timings(a.body, prompt_tokens, g.output_tokens);
  return a;
}

Answer FakeEngine::State::ollama_embeddings(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  if (!body) return ollama_error(400, "invalid request body: expected a JSON object");
  const auto model = string_member(*body, "model");
  if (!model || model->empty()) return ollama_error(400, "model is required");
  const auto prompt = string_member(*body, "prompt");
  if (!prompt) return ollama_error(400, "prompt must be a string");
  if (!has_model(*model)) return model_not_found(*model);

  Answer a;
  a.delay = inference_delay();
  // An empty prompt gets an empty vector, as the real server answers it.
  a.body["embedding"] = prompt->empty()
                            ? std::vector<double>()
                            : embedding_of(*model, *prompt, options.embedding_dimension);
  return a;
}

Answer FakeEngine::State::pull(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  if (!body) return ollama_error(400, "invalid request body: expected a JSON object");
  auto name = string_member(*body, "name");
  if (name && name->empty()) name = string_member(*body, "model");
  if (!name || name->empty()) return ollama_error(400, "model is required");
  const auto stream_it = body->find("stream");
  if (stream_it != body->end() && !stream_it->is_boolean()) {
    return ollama_error(400, "stream must be a boolean");
  }
  const bool stream = stream_it == body->end() || stream_it->get<bool>();
  const std::string model = normalize_model_name(*name);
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

// ---------------------------------------------------------------------------------------------
// OpenAI-compatible

std::optional<Answer> FakeEngine::State::refuse_key(const ServerRequest& req) const {
  std::optional<std::string> key;
  {
    std::lock_guard lock(mutex);
    key = api_key;
  }
  if (!key) return std::nullopt;
  const std::string* header = req.header("Authorization");
  if (header == nullptr) {
    return openai_error(401, "You didn't provide an API key.", "invalid_request_error");
  }
  // The sent value is never echoed: it may be someone's real key.
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view value = *header;
  if (value.size() < kScheme.size() || !iequals_ascii(value.substr(0, kScheme.size()), kScheme) ||
      !same_secret(value.substr(kScheme.size()), *key)) {
    return openai_error(401, "Incorrect API key provided.", "invalid_request_error",
                        "invalid_api_key");
  }
  return std::nullopt;
}

namespace {

std::optional<Answer> check_openai_request(const std::optional<json>& body, std::string& model,
                                           std::optional<std::size_t>& limit) {
  if (!body)
    return openai_error(400, "We could not parse the JSON body of your request.",
                        "invalid_request_error");
  const auto m = body->find("model");
  if (m == body->end() || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return openai_error(400, "you must provide a model parameter", "invalid_request_error");
  }
  model = m->get<std::string>();
  const auto stream = body->find("stream");
  if (stream != body->end() && !(stream->is_boolean() && !stream->get<bool>()) &&
      !stream->is_null()) {
    return openai_error(400, "zv-devnet engine serves only non-streamed answers",
                        "invalid_request_error");
  }
  const Limit l = read_limit(*body, "max_tokens", false);
  if (!l.valid) {
    return openai_error(400, "max_tokens must be a non-negative integer", "invalid_request_error");
  }
  if (!number_or_absent(*body, "temperature")) {
    return openai_error(400, "temperature must be a number", "invalid_request_error");
  }
  limit = l.tokens;
  return std::nullopt;
}

Answer openai_model_not_found(std::string_view model) {
  return openai_error(
      404, "The model `" + std::string(model) + "` does not exist or you do not have access to it.",
      "invalid_request_error", "model_not_found");
}

}  // namespace

Answer FakeEngine::State::openai_completion(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  std::string model;
  std::optional<std::size_t> limit;
  if (auto refused = check_openai_request(body, model, limit)) return std::move(*refused);
  const auto prompt = body->find("prompt");
  if (prompt == body->end() || !prompt->is_string()) {
    return openai_error(400, "prompt must be a string", "invalid_request_error");
  }
  if (!has_model(model)) return openai_model_not_found(model);

  const auto& text = prompt->get_ref<const std::string&>();
  const Generated g = generate(text, limit);
  ordered_json choice;
  choice["text"] = g.text;
  choice["index"] = 0;
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = g.cut ? "length" : "stop";
  Answer a;
  a.api = Api::kOpenAi;
  a.delay = inference_delay();
  a.body["id"] = "cmpl-zvdev-" + std::to_string(next_id++);
  a.body["object"] = "text_completion";
  a.body["created"] = unix_seconds();
  a.body["model"] = model;
  a.body["choices"] = ordered_json::array({std::move(choice)});
  a.body["usage"] = openai_usage(count_tokens(text), g.output_tokens);
  return a;
}

Answer FakeEngine::State::openai_chat(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  std::string model;
  std::optional<std::size_t> limit;
  if (auto refused = check_openai_request(body, model, limit)) return std::move(*refused);
  const auto messages = body->find("messages");
  if (messages == body->end() || !messages->is_array() || messages->empty()) {
    return openai_error(400, "messages must be a non-empty array", "invalid_request_error");
  }
  std::uint32_t prompt_tokens = 0;
  std::string last_user;
  for (const auto& m : *messages) {
    if (!m.is_object()) {
      return openai_error(400, "each message must be an object", "invalid_request_error");
    }
    const auto role = string_member(m, "role");
    // A null content stands for none (an assistant turn that only called tools).
    const auto content = m.contains("content") && m["content"].is_null()
                             ? std::optional<std::string>(std::string())
                             : string_member(m, "content");
    if (!role || role->empty() || !content) {
      return openai_error(400, "each message needs a role and a text content",
                          "invalid_request_error");
    }
    prompt_tokens += count_tokens(*content);
    if (*role == "user") last_user = *content;
  }
  if (!has_model(model)) return openai_model_not_found(model);

  const Generated g = generate(last_user, limit);
  ordered_json choice;
  choice["index"] = 0;
  choice["message"] = ordered_json{{"role", "assistant"}, {"content", g.text}};
  choice["finish_reason"] = g.cut ? "length" : "stop";
  Answer a;
  a.api = Api::kOpenAi;
  a.delay = inference_delay();
  a.body["id"] = "chatcmpl-zvdev-" + std::to_string(next_id++);
  a.body["object"] = "chat.completion";
  a.body["created"] = unix_seconds();
  a.body["model"] = model;
  a.body["choices"] = ordered_json::array({std::move(choice)});
  a.body["usage"] = openai_usage(prompt_tokens, g.output_tokens);
  return a;
}

Answer FakeEngine::State::openai_embeddings(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  std::string model;
  std::optional<std::size_t> limit;
  if (auto refused = check_openai_request(body, model, limit)) return std::move(*refused);
  const auto input = body->find("input");
  std::vector<std::string> inputs;
  if (input != body->end() && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else if (input != body->end() && input->is_array() && !input->empty() &&
             std::all_of(input->begin(), input->end(),
                         [](const json& v) { return v.is_string(); })) {
    for (const auto& v : *input) inputs.push_back(v.get<std::string>());
  } else {
    return openai_error(400, "input must be a string or an array of strings",
                        "invalid_request_error");
  }
  if (!has_model(model)) return openai_model_not_found(model);

  Answer a;
  a.api = Api::kOpenAi;
  a.delay = inference_delay();
  a.body["object"] = "list";
  a.body["data"] = ordered_json::array();
  std::uint32_t prompt_tokens = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ordered_json item;
    item["object"] = "embedding";
    item["index"] = i;
    item["embedding"] = embedding_of(model, inputs[i], options.embedding_dimension);
    a.body["data"].push_back(std::move(item));
    prompt_tokens += count_tokens(inputs[i]);
  }
  a.body["model"] = model;
  a.body["usage"] = openai_usage(prompt_tokens, std::nullopt);
  return a;
}

// ---------------------------------------------------------------------------------------------
// FakeEngine

FakeEngine::FakeEngine(Executor ex, Options options)
    : state_(std::make_shared<State>(std::move(options))) {
  TestServer::Options server_options;
  server_options.port = state_->options.port;
  server_options.bind_address = "127.0.0.1";
  server_ = std::make_unique<TestServer>(
      std::move(ex), [state = state_](const ServerRequest& req) { return state->handle(req); },
      WsHooks(), std::move(server_options));
}

FakeEngine::~FakeEngine() = default;

std::uint16_t FakeEngine::port() const { return server_->port(); }
std::string FakeEngine::base_url() const { return server_->base_url(); }
void FakeEngine::stop() { server_->stop(); }

std::vector<EngineModel> FakeEngine::models() const { return state_->models_now(); }

void FakeEngine::set_models(std::vector<EngineModel> models) {
  std::vector<State::Held> held;
  held.reserve(models.size());
  for (auto& m : models) held.push_back(State::Held{complete_model(std::move(m)), {}});
  std::lock_guard lock(state_->mutex);
  state_->listed = std::move(held);
}

void FakeEngine::add_model(EngineModel model) {
  state_->put_model(std::move(model), Clock::time_point());
}

void FakeEngine::remove_model(std::string_view name) {
  const auto wanted = normalize_model_name(name);
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->listed, [&](const State::Held& h) { return h.model.name == wanted; });
}

void FakeEngine::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(state_->mutex);
  state_->api_key = std::move(key);
}

void FakeEngine::set_answer_delay(milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->answer_delay = delay;
}

void FakeEngine::script(std::string path, Scripted script, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(State::Pending{std::move(path), std::move(script), times});
}

void FakeEngine::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}

std::size_t FakeEngine::scripts_left(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& p : state_->scripts) {
    if (p.path != path) continue;
    if (p.left == kEveryRequest) return kEveryRequest;
    n += p.left;
  }
  return n;
}

std::vector<ServerRequest> FakeEngine::requests() const { return server_->requests(); }

std::vector<ServerRequest> FakeEngine::requests_to(std::string_view path) const {
  auto all = server_->requests();
  std::erase_if(all, [&](const ServerRequest& r) { return r.path != path; });
  return all;
}

std::size_t FakeEngine::connections_accepted() const { return server_->connections_accepted(); }
std::size_t FakeEngine::connections_closed() const { return server_->connections_closed(); }

bool FakeEngine::wait_until(const std::function<bool()>& done, milliseconds limit) const {
  return server_->wait_until(done, limit);
}

}  // namespace zv::devnet
