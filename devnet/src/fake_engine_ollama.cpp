// The development engine's Ollama API: /api/tags, /api/version, /api/generate, /api/chat and
// /api/embeddings (pulls are in fake_engine_pull.cpp).

#include "devnet/src/fake_engine_internal.h"
#include "devnet/src/fake_engine_state.h"

namespace zv::devnet {

using engine_detail::Generated;
using engine_detail::Limit;
using engine_detail::ollama_error;
using engine_detail::parse_object;
using engine_detail::string_member;

namespace {

using Answer = engine_detail::Answer;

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
  const Limit l = engine_detail::read_limit(*it, "num_predict", true);
  if (!l.valid) return ollama_error(400, "num_predict must be an integer");
  if (!engine_detail::number_or_absent(*it, "temperature")) {
    return ollama_error(400, "temperature must be a number");
  }
  limit = l.tokens;
  return std::nullopt;
}

Answer model_not_found(std::string_view model) {
  return ollama_error(404, "model '" + std::string(model) + "' not found");
}

void add_ollama_timings(ordered_json& body, std::uint32_t prompt_tokens,
                        std::uint32_t output_tokens, std::chrono::milliseconds load) {
  // Durations in nanoseconds, as if prompts ran at 10k and answers at 1k tokens per second.
  const std::uint64_t prompt_ns = std::uint64_t{prompt_tokens} * 100'000;
  const std::uint64_t eval_ns = std::uint64_t{output_tokens} * 1'000'000;
  const auto load_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(load).count());
  body["total_duration"] = load_ns + prompt_ns + eval_ns;
  body["load_duration"] = load_ns;
  body["prompt_eval_count"] = prompt_tokens;
  body["prompt_eval_duration"] = prompt_ns;
  body["eval_count"] = output_tokens;
  body["eval_duration"] = eval_ns;
}

}  // namespace

Answer FakeEngine::State::tags() const {
  Answer a;
  a.body["models"] = ordered_json::array();
  for (const auto& m : models_now()) a.body["models"].push_back(engine_detail::tags_entry(m));
  return a;
}

Answer FakeEngine::State::version() const {
  Answer a;
  a.body["version"] = options.version;
  return a;
}

Answer FakeEngine::State::ollama_generate(const ServerRequest& req) {
  const auto body = parse_object(req.body);
  std::string model;
  if (auto refused = check_ollama_request(body, model)) return std::move(*refused);
  // No prompt (or an empty one): the model is loaded and nothing generated.
  if (body->find("prompt") == body->end() || (*body)["prompt"] == "") {
    if (!has_model(model)) return model_not_found(model);
    Answer a;
    a.delay = load_delay(model, *body);
    a.body["model"] = model;
    a.body["created_at"] = format_rfc3339(utc_now());
    a.body["response"] = "";
    a.body["done"] = true;
    a.body["done_reason"] = "load";
    return a;
  }
  const auto prompt = string_member(*body, "prompt");
  if (!prompt) return ollama_error(400, "prompt must be a string");
  std::optional<std::size_t> limit;
  if (auto refused = read_ollama_options(*body, limit)) return std::move(*refused);
  if (!has_model(model)) return model_not_found(model);

  const Generated g = engine_detail::generate(*prompt, limit);
  const auto load = load_delay(model, *body);
  Answer a;
  a.delay = load + inference_delay();
  a.body["model"] = model;
  a.body["created_at"] = format_rfc3339(utc_now());
  a.body["response"] = g.text;
  a.body["done"] = true;
  a.body["done_reason"] = g.cut ? "length" : "stop";
  add_ollama_timings(a.body, count_tokens(*prompt), g.output_tokens, load);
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

  const Generated g = engine_detail::generate(last_user, limit);
  const auto load = load_delay(model, *body);
  Answer a;
  a.delay = load + inference_delay();
  a.body["model"] = model;
  a.body["created_at"] = format_rfc3339(utc_now());
  a.body["message"] = ordered_json{{"role", "assistant"}, {"content", g.text}};
  a.body["done_reason"] = g.cut ? "length" : "stop";
  a.body["done"] = true;
  add_ollama_timings(a.body, prompt_tokens, g.output_tokens, load);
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
  a.delay = load_delay(*model, *body) + inference_delay();
  // An empty prompt gets an empty vector, as the real server answers it.
  a.body["embedding"] = prompt->empty()
                            ? std::vector<double>()
                            : embedding_of(*model, *prompt, options.embedding_dimension);
  return a;
}

}  // namespace zv::devnet
