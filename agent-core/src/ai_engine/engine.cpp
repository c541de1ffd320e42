#include "ai_engine/engine.h"

#include <exception>

namespace zv {

Result<std::shared_ptr<AiEngine>> AiEngine::create(Executor ex, const AiEngineSettings& settings) {
  std::shared_ptr<AiEngine> engine(new AiEngine());
  // Building a client allocates its pools; a failure there leaves the agent without an engine.
  try {
    engine->kind_ = settings.provider;
    if (settings.provider == AiProviderKind::kOpenAi) {
      std::string base = settings.openai_base_url.value_or(settings.openai_default_base_url);
      std::string key = settings.openai_api_key.value_or(settings.openai_placeholder_key);
      engine->openai_ = std::make_unique<OpenAiProvider>(std::move(ex), base, std::move(key),
                                                         settings.openai_http);
    } else {
      engine->ollama_ = std::make_unique<OllamaProvider>(std::move(ex), settings.ollama_url,
                                                         settings.ollama_http);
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
