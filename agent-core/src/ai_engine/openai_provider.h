#pragma once

// Runs chat, completion and embedding on a service that speaks the OpenAI HTTP API: one POST
// per operation to /v1/chat/completions, /v1/completions or /v1/embeddings, without streaming,
// never retried, each carrying "Authorization: Bearer <key>". Every failure names the operation
// and the stage ("openai chat: request failed", "... non-2xx status", "... parse failed")
// above the client's or the decoder's description; the key appears in no error. Safe for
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

class OpenAiProvider {
 public:
  static constexpr std::chrono::milliseconds kTimeout{120'000};
  static HttpClient::Options default_options() {
    HttpClient::Options o;
    o.timeout = kTimeout;
    o.max_body_bytes = kMaxEngineAnswerBytes;
    return o;
  }

  // `base_url` loses every trailing "/"; paths are appended to what remains. `api_key` is sent
  // as given, the empty text included.
  OpenAiProvider(Executor ex, std::string_view base_url, std::string api_key,
                 HttpClient::Options options = default_options());

  // Text of the first choice's `message.content`; empty when there is no choice or the
  // content is absent or null. Tokens from `usage` (0 when absent).
  Awaitable<Result<InferenceResult>> chat(std::string model, std::vector<ChatMessage> messages,
                                          std::optional<std::uint32_t> max_tokens,
                                          std::optional<float> temperature) const;
  // Text of the first choice's `text`; empty when `choices` is empty.
  Awaitable<Result<InferenceResult>> complete(std::string model, std::string prompt,
                                              std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature) const;
  // The first data element's `embedding`; empty when `data` is empty.
  Awaitable<Result<EmbeddingResult>> embed(std::string model, std::string input) const;

  [[nodiscard]] const std::string& base_url() const { return base_; }
  [[nodiscard]] const HttpClient& http() const { return *http_; }

  // The answers' decoders, from a 2xx body as the service sent it: what the calls above do once
  // the body is in.
  static Result<InferenceResult> decode_chat_answer(std::string_view body);
  static Result<InferenceResult> decode_completion_answer(std::string_view body);
  static Result<EmbeddingResult> decode_embedding_answer(std::string_view body);

 private:
  std::vector<HttpHeader> auth_headers() const;

  std::string base_;
  std::string api_key_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace zv
