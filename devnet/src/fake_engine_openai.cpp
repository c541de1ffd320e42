// The development engine's OpenAI-compatible API: /v1/models, /v1/completions,
// /v1/chat/completions and /v1/embeddings, each behind the optional API key.

#include <algorithm>

#include "devnet/src/fake_engine_state.h"
#include "platform/text.h"

namespace zv::devnet {

using engine_detail::Generated;
using engine_detail::Limit;
using engine_detail::openai_error;
using engine_detail::parse_object;
using engine_detail::string_member;

namespace {

using Answer = engine_detail::Answer;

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

ordered_json openai_usage(std::uint32_t prompt_tokens, std::optional<std::uint32_t> completion) {
  ordered_json usage;
  usage["prompt_tokens"] = prompt_tokens;
  if (completion) usage["completion_tokens"] = *completion;
  usage["total_tokens"] = prompt_tokens + completion.value_or(0);
  return usage;
}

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
  const Limit l = engine_detail::read_limit(*body, "max_tokens", false);
  if (!l.valid) {
    return openai_error(400, "max_tokens must be a non-negative integer", "invalid_request_error");
  }
  if (!engine_detail::number_or_absent(*body, "temperature")) {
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

// The OpenAI-compatible service's model list: the same models, as that API names them.
Answer FakeEngine::State::openai_models() const {
  Answer a;
  a.body["object"] = "list";
  a.body["data"] = ordered_json::array();
  for (const auto& m : models_now()) {
    a.body["data"].push_back(ordered_json{
        {"id", m.name}, {"object", "model"}, {"created", 0}, {"owned_by", "zv-devnet"}});
  }
  return a;
}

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
  const Generated g = engine_detail::generate(text, limit);
  ordered_json choice;
  choice["text"] = g.text;
  choice["index"] = 0;
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = g.cut ? "length" : "stop";
  Answer a;
  a.api = engine_detail::Api::kOpenAi;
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

  const Generated g = engine_detail::generate(last_user, limit);
  ordered_json choice;
  choice["index"] = 0;
  choice["message"] = ordered_json{{"role", "assistant"}, {"content", g.text}};
  choice["finish_reason"] = g.cut ? "length" : "stop";
  Answer a;
  a.api = engine_detail::Api::kOpenAi;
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
  a.api = engine_detail::Api::kOpenAi;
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

}  // namespace zv::devnet
