#include "ai_engine/ollama_provider.h"

#include "ai_engine/provider_http.h"
#include "platform/text.h"

namespace zv {

namespace {

using ai_detail::StageMessages;

constexpr StageMessages kChat{"ollama chat: request failed", "ollama chat: non-2xx status",
                              "ollama chat: failed to parse response"};
constexpr StageMessages kGenerate{"ollama generate: request failed",
                                  "ollama generate: non-2xx status",
                                  "ollama generate: failed to parse response"};
constexpr StageMessages kEmbedding{"ollama embedding: request failed",
                                   "ollama embedding: non-2xx status",
                                   "ollama embedding: failed to parse response"};

// The members each answer's decoder reads.
constexpr std::string_view kGenerateMembers[] = {"response", "prompt_eval_count", "eval_count"};
constexpr std::string_view kChatMembers[] = {"message", "prompt_eval_count", "eval_count"};
constexpr std::string_view kEmbeddingMembers[] = {"embedding"};

// Always an object, empty when neither limit nor temperature was given.
ordered_json options_json(std::optional<std::uint32_t> max_tokens,
                          std::optional<float> temperature) {
  ordered_json options = ordered_json::object();
  if (max_tokens) options["num_predict"] = *max_tokens;
  if (temperature) {
    if (auto t = ai_detail::temperature_json(*temperature)) options["temperature"] = *t;
  }
  return options;
}

Result<InferenceResult> read_counts(const ObjectReader& root, std::string text) {
  auto prompt_tokens = ai_detail::token_count(root, "prompt_eval_count");
  if (!prompt_tokens) return std::move(prompt_tokens).error();
  auto output_tokens = ai_detail::token_count(root, "eval_count");
  if (!output_tokens) return std::move(output_tokens).error();
  return InferenceResult{std::move(text), *prompt_tokens, *output_tokens};
}

Result<InferenceResult> decode_chat(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto message = ai_detail::required_object(*root, "message");
  if (!message) return std::move(message).error();
  auto content = message->string("content");
  if (!content) return Error("member `message`").caused_by(content.error());
  return read_counts(*root, std::move(*content));
}

Result<InferenceResult> decode_generate(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto response = root->string("response");
  if (!response) return std::move(response).error();
  return read_counts(*root, std::move(*response));
}

Result<EmbeddingResult> decode_embedding(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto embedding = ai_detail::number_array(*root, "embedding");
  if (!embedding) return std::move(embedding).error();
  return EmbeddingResult{std::move(*embedding), 0, 0};
}

}  // namespace

OllamaProvider::OllamaProvider(Executor ex, std::string_view base_url, HttpClient::Options options)
    : base_(trim_trailing_slashes(base_url)),
      http_(std::make_unique<HttpClient>(std::move(ex), std::move(options))) {}

Awaitable<Result<InferenceResult>> OllamaProvider::chat(std::string model,
                                                        std::vector<ChatMessage> messages,
                                                        std::optional<std::uint32_t> max_tokens,
                                                        std::optional<float> temperature) const {
  ordered_json body = ordered_json::object();
  body["model"] = std::move(model);
  ordered_json list = ordered_json::array();
  for (auto& m : messages) {
    ordered_json item = ordered_json::object();
    item["role"] = std::move(m.role);
    item["content"] = std::move(m.content);
    list.push_back(std::move(item));
  }
  body["messages"] = std::move(list);
  body["stream"] = false;
  body["options"] = options_json(max_tokens, temperature);
  std::vector<HttpHeader> headers;
  co_return co_await ai_detail::exchange(*http_, base_ + "/api/chat", body, std::move(headers),
                                         kChat, kChatMembers, decode_chat);
}

Awaitable<Result<InferenceResult>> OllamaProvider::complete(
    std::string model, std::string prompt, std::optional<std::uint32_t> max_tokens,
    std::optional<float> temperature) const {
  ordered_json body = ordered_json::object();
  body["model"] = std::move(model);
  body["prompt"] = std::move(prompt);
  body["stream"] = false;
  body["options"] = options_json(max_tokens, temperature);
  std::vector<HttpHeader> headers;
  co_return co_await ai_detail::exchange(*http_, base_ + "/api/generate", body, std::move(headers),
                                         kGenerate, kGenerateMembers, decode_generate);
}

Awaitable<Result<EmbeddingResult>> OllamaProvider::embed(std::string model,
                                                         std::string input) const {
  ordered_json body = ordered_json::object();
  body["model"] = std::move(model);
  body["prompt"] = std::move(input);
  std::vector<HttpHeader> headers;
  co_return co_await ai_detail::exchange(*http_, base_ + "/api/embeddings", body,
                                         std::move(headers), kEmbedding, kEmbeddingMembers,
                                         decode_embedding);
}

}  // namespace zv
