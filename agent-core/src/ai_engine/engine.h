#pragma once

// The single door through which tasks reach a model. An engine holds exactly one provider,
// chosen when it is built, and forwards each operation to it once, returning the provider's
// result or error unchanged. Immutable after construction and safe for concurrent use; a new
// configuration takes effect only through a new engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_engine/ollama_provider.h"
#include "ai_engine/openai_provider.h"
#include "ai_engine/payloads.h"
#include "platform/http_client.h"
#include "platform/runtime.h"

namespace zv {

enum class AiProviderKind : std::uint8_t { kOllama, kOpenAi };

// Which provider the engine holds and where it reaches it, what it falls back on when no
// OpenAI-compatible address or key is given, and the clients' settings. The defaults are the
// product's.
struct AiEngineSettings {
  AiEngineSettings() {}  // NOLINT: see Note [g++ 12 aggregates]
  AiProviderKind provider = AiProviderKind::kOllama;
  std::string ollama_url = "http://127.0.0.1:11434";
  std::optional<std::string> openai_api_key;   // absent: `openai_placeholder_key`
  std::optional<std::string> openai_base_url;  // absent: `openai_default_base_url`
  // The OpenAI-compatible service used when no base address is configured.
  std::string openai_default_base_url = "https://api.openai.com";
  // Sent when no key is configured, so that every request still carries an authorization
  // header. Not a key of any account.
  std::string openai_placeholder_key = "zv-no-api-key-configured";
  HttpClient::Options ollama_http = OllamaProvider::default_options();
  HttpClient::Options openai_http = OpenAiProvider::default_options();
};

class AiEngine {
 public:
  // Builds only the provider that `settings.provider` names. Fails with "failed to build HTTP
  // client" when its client cannot be made.
  static Result<std::shared_ptr<AiEngine>> create(Executor ex, const AiEngineSettings& settings);

  Awaitable<Result<InferenceResult>> chat(std::string model, std::vector<ChatMessage> messages,
                                          std::optional<std::uint32_t> max_tokens,
                                          std::optional<float> temperature) const;
  Awaitable<Result<InferenceResult>> complete(std::string model, std::string prompt,
                                              std::optional<std::uint32_t> max_tokens,
                                              std::optional<float> temperature) const;
  Awaitable<Result<EmbeddingResult>> embed(std::string model, std::string input) const;

  [[nodiscard]] AiProviderKind kind() const { return kind_; }
  // The provider of the engine's kind; the other one is null.
  [[nodiscard]] const OllamaProvider* ollama() const { return ollama_.get(); }
  [[nodiscard]] const OpenAiProvider* openai() const { return openai_.get(); }

 private:
  AiEngine() = default;

  AiProviderKind kind_ = AiProviderKind::kOllama;
  std::unique_ptr<OllamaProvider> ollama_;
  std::unique_ptr<OpenAiProvider> openai_;
};

}  // namespace zv
