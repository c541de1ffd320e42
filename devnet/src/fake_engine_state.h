#pragma once

// Internal to the development engine: the state behind FakeEngine and the engine's own answer
// to a request before any script acts on it.
//
// The handlers are defined by endpoint group: fake_engine_routes.cpp (the route table and the
// request and error helpers both APIs share), fake_engine_ollama.cpp (the Ollama API),
// fake_engine_openai.cpp (the OpenAI-compatible API), fake_engine_pull.cpp (model pulls and
// how an answer, streamed or whole, goes out), fake_engine_scripts.cpp (scripted answers and
// faults).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/src/fake_engine.h"
#include "platform/clock.h"

namespace zv::devnet {

namespace engine_detail {

enum class Api : std::uint8_t { kOllama, kOpenAi };

struct Line {
  std::chrono::milliseconds delay{0};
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
  std::chrono::milliseconds delay{0};
  // Added to the model list once the whole answer is due, when it is sent whole.
  std::optional<EngineModel> registers;
};

// --- answers and request readers shared by both APIs (fake_engine_routes.cpp) ---

Answer ollama_error(unsigned status, std::string message);
Answer openai_error(unsigned status, std::string message, std::string_view type,
                    std::optional<std::string_view> code = std::nullopt);
// The error body of `api` for this status.
Answer error_of(Api api, unsigned status, std::string message);

// The body when it is a JSON object.
std::optional<json> parse_object(const std::string& body);
// Reads an optional string member: absent gives "", another type gives nullopt.
std::optional<std::string> string_member(const json& object, const char* key);

// A token limit from a request member: absent gives "no limit"; it must be an integer.
// Negative values mean no limit (Ollama's convention for num_predict).
struct Limit {
  bool valid = true;
  std::optional<std::size_t> tokens;
};
Limit read_limit(const json& object, const char* key, bool negative_allowed);
bool number_or_absent(const json& object, const char* key);

// The generated text and its counts for one input under a token limit.
struct Generated {
  std::string text;
  std::uint32_t output_tokens = 0;
  bool cut = false;
};
Generated generate(std::string_view input, std::optional<std::size_t> limit);

}  // namespace engine_detail

struct FakeEngine::State {
  using Answer = engine_detail::Answer;
  using milliseconds = std::chrono::milliseconds;

  explicit State(Options o);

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
  // Until when each loaded model stays loaded; time_point::max() for good.
  std::map<std::string, Clock::time_point, std::less<>> loaded_until;
  // Told whenever a model is loaded.
  mutable std::condition_variable loaded;

  // --- the model list and the pacing (fake_engine.cpp) ---
  [[nodiscard]] milliseconds pacing(milliseconds d) const {
    return options.instant ? milliseconds(0) : d;
  }
  // Listed from `from` on, in place of a model of the same name.
  void put_model(EngineModel model, Clock::time_point from);
  [[nodiscard]] std::vector<EngineModel> models_now() const;
  [[nodiscard]] bool has_model(std::string_view name) const;
  [[nodiscard]] bool unpullable(std::string_view name) const;
  [[nodiscard]] milliseconds inference_delay() const;
  // What a request for `model` waits to have it loaded (0 when it is), and keeps it loaded for
  // the request's keep-alive from then on.
  milliseconds load_delay(const std::string& model, const json& request);

  // --- one request (fake_engine_routes.cpp) ---
  Reply handle(const ServerRequest& req);
  Answer route(const ServerRequest& req);

  // --- scripts (fake_engine_scripts.cpp) ---
  // The next script for `path`, counted against its uses.
  std::optional<Scripted> take_script(std::string_view path);
  // The reply to send: the answer as the script changes it.
  Reply finish(Answer answer, const std::optional<Scripted>& script);

  // --- the Ollama API (fake_engine_ollama.cpp) ---
  Answer tags() const;
  Answer version() const;
  Answer ollama_generate(const ServerRequest& req);
  Answer ollama_chat(const ServerRequest& req);
  Answer ollama_embeddings(const ServerRequest& req);
  // --- pulls and putting answers on the wire (fake_engine_pull.cpp) ---
  Answer pull(const ServerRequest& req);
  [[nodiscard]] Reply render(const Answer& a) const;
  // --- the OpenAI-compatible API (fake_engine_openai.cpp) ---
  Answer openai_models() const;
  std::optional<Answer> refuse_key(const ServerRequest& req) const;
  Answer openai_completion(const ServerRequest& req);
  Answer openai_chat(const ServerRequest& req);
  Answer openai_embeddings(const ServerRequest& req);
};

}  // namespace zv::devnet
