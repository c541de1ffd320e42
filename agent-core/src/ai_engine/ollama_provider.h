#pragma once

// Runs chat, completion and embedding on an Ollama server: one POST per operation to
// /api/chat, /api/generate or /api/embeddings with streaming off, never retried. Every failure
// names the operation and the stage ("ollama chat: request failed", "... non-2xx status",
// "... failed to parse response") above the client's or the decoder's description. Safe for
// concurrent use: requests share one keep-alive client and nothing else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_engine/payloads.h"
#include "platform/http_client.h"
#include "platform/runtime.h"

namespace zv {

class OllamaProvider {
 public:
  static constexpr std::chrono::milliseconds kTimeout{300'000};
  static HttpClient::Options default_options() {
    HttpClient::Options o;
    o.timeout = kTimeout;
    o.max_body_bytes = kMaxEngineAnswerBytes;
    return o;
  }

  // `base_url` loses every trailing "/"; paths are appended to what remains.
  OllamaProvider(Executor ex, std::string_view base_url,
                 HttpClient::Options options = default_options());

  // Text of the answer's `message.content`; tokens from `prompt_eval_count` and `eval_count`.
  Awaitable<Result<InferenceResult>> chat(std::string model, std::vector<ChatMessage> messages,
                                          std::optional<std::uint32_t> max_tokens,
                                          std::optional<float> temperature) const;
  // Text of the answer's `response`; tokens as for chat.
  Awaitable<Result<InferenceResult>> complete(std::string model, std::string prompt,
                                              std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature) const;
  // The answer's `embedding`; both token counts are always 0.
  Awaitable<Result<EmbeddingResult>> embed(std::string model, std::string input) const;
  // Has the server load `model` into memory (a generate request without a prompt), so that the
  // first task for it does not wait for the load; it stays loaded for the server's keep-alive.
  Awaitable<Result<void>> load(std::string model) const;

  [[nodiscard]] const std::string& base_url() const { return base_; }
  [[nodiscard]] const HttpClient& http() const { return *http_; }

  // The answers' decoders, from a 2xx body as the service sent it: what the calls above do once
  // the body is in.
  static Result<InferenceResult> decode_chat_answer(std::string_view body);
  static Result<InferenceResult> decode_generate_answer(std::string_view body);
  static Result<EmbeddingResult> decode_embedding_answer(std::string_view body);

 private:
  std::string base_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace zv
