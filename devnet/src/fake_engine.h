#pragma once

// The development inference engine: an in-process HTTP server on 127.0.0.1 that speaks the
// Ollama API (/api/tags, /api/version, /api/generate, /api/chat, /api/embeddings, /api/pull)
// and the OpenAI-compatible API (/v1/completions, /v1/chat/completions, /v1/embeddings). It runs
// no model: every answer is a deterministic echo that says it comes from this engine, with token
// counts that are real counts of the texts under `FakeEngine::tokenize`. Tests script faults per
// path and read back every request and connection the engine saw.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnet/src/test_server.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace zv::devnet {

// One model the engine holds, as /api/tags lists it.
struct EngineModel {
  EngineModel() {}  // NOLINT: see Note [g++ 12 aggregates]
  explicit EngineModel(std::string n) : name(std::move(n)) {}

  std::string name;         // with its tag; a name without a tag means ":latest"
  std::uint64_t size = 0;   // bytes on disk
  std::string digest;       // 64 hex digits; derived from the name when empty
  std::string modified_at;  // RFC 3339; a fixed time when empty
  std::string format = "gguf";
  std::string family = "qwen2";
  std::string parameter_size;  // derived from the tag ("0.5b" gives "0.5B") when empty
  std::string quantization_level = "Q4_K_M";
};

// A scripted departure from the engine's own answer, for one request to one path. The members
// combine: an edited body can also be delayed. `answer` and `status` replace the answer; the
// others act on the engine's own answer.
struct Scripted {
  enum class Fault : std::uint8_t {
    kNone,
    kNeverAnswer,  // reads the request, then stays silent until the client leaves
    // Drops the connection after reading the request. A client may take this for a stale
    // kept-alive connection and retry on a new one: use it on a fresh connection.
    kCloseWithoutAnswer,
    kCloseMidBody,   // sends the head and about half the body, then drops the connection
    kMalformedBody,  // status 200 with a body that is not JSON (streamed: every line cut)
  };

  Scripted() {}  // NOLINT: see Note [g++ 12 aggregates]
  static Scripted replace(Reply reply);
  // The engine's own error body for the path's API with this status.
  static Scripted with_status(unsigned code);
  // Edits the engine's JSON answer before it is sent (for a pull: every line of the stream).
  static Scripted editing(std::function<void(ordered_json&)> edit);
  static Scripted delayed(std::chrono::milliseconds delay);
  static Scripted failing(Fault fault);

  std::optional<Reply> answer;
  std::optional<unsigned> status;
  std::function<void(ordered_json&)> edit;
  std::chrono::milliseconds delay{0};  // before the answer's head; applies even when instant
  Fault fault = Fault::kNone;
};

class FakeEngine {
 public:
  // How a pull is streamed. The model blob's progress takes `progress_steps` lines; the small
  // layers one line each.
  struct PullOptions {
    PullOptions() {}                           // NOLINT: see Note [g++ 12 aggregates]
    std::chrono::milliseconds line_delay{25};  // before each line after the first
    unsigned progress_steps = 8;
    // 0: one network chunk per line. Otherwise the stream is cut into pieces of this many
    // bytes, so that chunk boundaries fall inside lines.
    std::size_t chunk_bytes = 0;
  };

  struct Options {
    Options() {}             // NOLINT: see Note [g++ 12 aggregates]
    std::uint16_t port = 0;  // 0: any free port; the engine always listens on 127.0.0.1
    std::vector<EngineModel> models = default_models();
    // When set, every /v1 request must carry "Authorization: Bearer <key>".
    std::optional<std::string> api_key;
    std::size_t embedding_dimension = 8;
    std::string version = "0.0.0-zv-devnet";
    // Waited before every inference answer (not model list, version or pull).
    std::chrono::milliseconds answer_delay{0};
    // What loading a model into memory takes, as the engine does on the first Ollama request
    // for a model that is not loaded (an /api/generate without a prompt loads it and answers
    // nothing else). A model stays loaded until `keep_alive` after its last request, or the
    // request's own "keep_alive" (seconds, or "30s", "5m", "1h"; negative: for good).
    std::chrono::milliseconds load_time{0};
    std::chrono::milliseconds keep_alive{300'000};
    PullOptions pull;
    // Pulls of these names fail the way a registry without them does.
    std::vector<std::string> unpullable;
    // No pacing and no answer delay at all (benchmarks). Scripted delays still apply.
    bool instant = false;
    // Told one line per request: method, path and status, never a body or a header.
    std::function<void(const std::string&)> log;
  };

  // Starts listening at once. Must be destroyed (or stopped) from outside the runtime's
  // threads: stopping waits for the server's accept strand.
  explicit FakeEngine(Executor ex, Options options = Options());
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT", the base address for both APIs.
  [[nodiscard]] std::string base_url() const;
  // Stops accepting and closes every connection.
  void stop();

  // The models /api/tags lists now (a pull in progress is not listed before its last line).
  [[nodiscard]] std::vector<EngineModel> models() const;
  void set_models(std::vector<EngineModel> models);
  void add_model(EngineModel model);
  void remove_model(std::string_view name);

  void set_api_key(std::optional<std::string> key);
  // Blocks until `model` has been loaded (by a load request or an inference request), at most
  // `limit`; false when it was not.
  bool wait_until_loaded(std::string_view model, std::chrono::milliseconds limit) const;
  void set_answer_delay(std::chrono::milliseconds delay);

  // The next `times` requests to `path` (exact, without query) get `script`; scripts for one
  // path are used in the order given. kEveryRequest keeps a script until clear_scripts(). A
  // load request (a generate without a prompt) takes none: scripts shape inference.
  static constexpr std::size_t kEveryRequest = static_cast<std::size_t>(-1);
  void script(std::string path, Scripted script, std::size_t times = 1);
  void clear_scripts();
  // How many scripted requests to `path` are still to come (kEveryRequest for a lasting one).
  [[nodiscard]] std::size_t scripts_left(std::string_view path) const;

  // What the engine saw, in arrival order.
  [[nodiscard]] std::vector<ServerRequest> requests() const;
  [[nodiscard]] std::vector<ServerRequest> requests_to(std::string_view path) const;
  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t connections_closed() const;
  // Blocks until `done()` holds (checked after every request and connection event) or the
  // time is up; returns `done()`'s last value.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  // The deterministic answers, so that callers can tell what to expect.
  //
  // Tokens: text is split at white space; a run of ASCII letters, digits and "_" and of bytes
  // from 0x80 up (so a UTF-8 character is never split) is one token, and every other character
  // is a token of its own. "[zv-devnet engine]" is 6 tokens.
  static std::vector<std::string_view> tokenize(std::string_view text);
  static std::uint32_t count_tokens(std::string_view text);
  // The text up to the end of its first `limit` tokens.
  static std::string_view first_tokens(std::string_view text, std::size_t limit);
  // The answer to a prompt (or to a chat's last user message) before any token limit.
  static std::string answer_text(std::string_view input);
  // The vector for `input` under `model`: `dimension` numbers in [-1, 1] with four decimals,
  // seeded by a hash of both.
  static std::vector<double> embedding_of(std::string_view model, std::string_view input,
                                          std::size_t dimension);
  static std::vector<EngineModel> default_models();
  static constexpr std::string_view kAnswerPrefix = "[zv-devnet engine] echo of: ";

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zv::devnet
