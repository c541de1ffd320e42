// The development engine's route table, and the error bodies, request readers and generated
// texts its Ollama and OpenAI-compatible endpoints share.

#include <exception>

#include "devnet/src/fake_engine_state.h"

namespace zv::devnet {

namespace engine_detail {

Answer ollama_error(unsigned status, std::string message) {
  Answer a;
  a.status = status;
  a.body["error"] = std::move(message);
  return a;
}

Answer openai_error(unsigned status, std::string message, std::string_view type,
                    std::optional<std::string_view> code) {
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

std::optional<std::string> string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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

Generated generate(std::string_view input, std::optional<std::size_t> limit) {
  Generated g;
  const std::string full = FakeEngine::answer_text(input);
  g.text = limit ? std::string(FakeEngine::first_tokens(full, *limit)) : full;
  g.cut = g.text.size() != full.size();
  g.output_tokens = FakeEngine::count_tokens(g.text);
  return g;
}

}  // namespace engine_detail

using engine_detail::Api;
using engine_detail::error_of;
using engine_detail::ollama_error;

namespace {

// A generate request without a prompt only loads its model.
bool is_load_request(const ServerRequest& req) {
  if (req.path != "/api/generate") return false;
  const auto body = engine_detail::parse_object(req.body);
  if (!body) return false;
  const auto prompt = body->find("prompt");
  return prompt == body->end() || *prompt == "";
}

}  // namespace

Reply FakeEngine::State::handle(const ServerRequest& req) {
  // Scripts shape inference: a load request never takes one.
  const auto script = is_load_request(req) ? std::nullopt : take_script(req.path);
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

FakeEngine::State::Answer FakeEngine::State::route(const ServerRequest& req) {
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

}  // namespace zv::devnet
