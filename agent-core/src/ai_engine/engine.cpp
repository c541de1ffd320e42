#include "ai_engine/engine.h"

#include <exception>

namespace zv {

Result<std::shared_ptr<AiEngine>> AiEngine::create(Executor ex, const AiEngineConfig& config) {
  const AiEngineSettings settings;
  return create(std::move(ex), config, settings);
}

Result<std::shared_ptr<AiEngine>> AiEngine::create(Executor ex, const AiEngineConfig& config,
                                                   const AiEngineSettings& settings) {
  std::shared_ptr<AiEngine> engine(new AiEngine());
  // Building a client allocates its pools; a failure there leaves the agent without an engine.
  try {
    if (config.uses_openai()) {
      engine->kind_ = AiProviderKind::kOpenAi;
      const std::string& base =
          config.openai_base_url ? *config.openai_base_url : settings.openai_default_base_url;
      std::string key =
          config.openai_api_key ? *config.openai_api_key : settings.openai_placeholder_key;
      engine->openai_ = std::make_unique<OpenAiProvider>(std::move(ex), base, std::move(key),
                                                         settings.openai_http);
    } else {
      engine->kind_ = AiProviderKind::kOllama;
      engine->ollama_ =
          std::make_unique<OllamaProvider>(std::move(ex), config.ollama_url, settings.ollama_http);
    }
  } catch (const std::exception& e) {
    return Error("failed to build HTTP client").caused_by(e.what());
  }
  return engine;
}

// The provider's own operation, handed on unstarted: no frame of the engine's waits in between.
Awaitable<Result<InferenceResult>> AiEngine::chat(std::string model,
                                                  std::vector<ChatMessage> messages,
                                                  std::optional<std::uint32_t> max_tokens,
                                                  std::optional<float> temperature) const {
  if (openai_) return openai_->chat(std::move(model), std::move(messages), max_tokens, temperature);
  return ollama_->chat(std::move(model), std::move(messages), max_tokens, temperature);
}

Awaitable<Result<InferenceResult>> AiEngine::complete(std::string model, std::string prompt,
                                                      std::optional<std::uint32_t> max_tokens,
                                                      std::optional<float> temperature) const {
  if (openai_) {
    return openai_->complete(std::move(model), std::move(prompt), max_tokens, temperature);
  }
  return ollama_->complete(std::move(model), std::move(prompt), max_tokens, temperature);
}

Awaitable<Result<EmbeddingResult>> AiEngine::embed(std::string model, std::string input) const {
  if (openai_) return openai_->embed(std::move(model), std::move(input));
  return ollama_->embed(std::move(model), std::move(input));
}

}  // namespace zv
