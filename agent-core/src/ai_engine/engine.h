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
#include "core/config.h"
#include "platform/http_client.h"
#include "platform/runtime.h"

namespace zv {

enum class AiProviderKind : std::uint8_t { kOllama, kOpenAi };

// What the engine falls back on when the configuration leaves something out, and the clients'
// settings. Deployments and tests may change any of them; the defaults are the product's.
struct AiEngineSettings {
  AiEngineSettings() {}  // NOLINT: see Runtime::Options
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
  // The provider is OpenAI-compatible when `config.provider` is "openai" in any letter case,
  // else Ollama (the empty text included). Only that provider is built. Fails with
  // "failed to build HTTP client" when its client cannot be made.
  static Result<std::shared_ptr<AiEngine>> create(Executor ex, const AiEngineConfig& config,
                                                  const AiEngineSettings& settings);
  static Result<std::shared_ptr<AiEngine>> create(Executor ex, const AiEngineConfig& config);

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
