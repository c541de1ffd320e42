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
constexpr StageMessages kLoad{"ollama load: request failed", "ollama load: non-2xx status",
                              "ollama load: failed to parse response"};
constexpr StageMessages kEmbedding{"ollama embedding: request failed",
                                   "ollama embedding: non-2xx status",
                                   "ollama embedding: failed to parse response"};

// The members each answer's decoder reads.
constexpr std::string_view kGenerateMembers[] = {"response", "prompt_eval_count", "eval_count"};
constexpr std::string_view kChatMembers[] = {"message", "prompt_eval_count", "eval_count"};
constexpr std::string_view kEmbeddingMembers[] = {"embedding"};
constexpr std::string_view kLoadMembers[] = {"done"};

// Always an object, empty when neither limit nor temperature was given.
void put_options(ai_detail::BodyWriter& body, std::optional<std::uint32_t> max_tokens,
                 std::optional<float> temperature) {
  body.open_object("options");
  if (max_tokens) body.uint("num_predict", *max_tokens);
  if (temperature) body.f32("temperature", *temperature);
  body.close();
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

// A load's answer says it is done.
Result<bool> decode_load(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto done = root->boolean("done");
  if (!done) return std::move(done).error();
  if (!*done) return Error("the server did not finish loading");
  return true;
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

// Each call writes its body at once and hands the rest to the exchange, whose frame holds all it
// needs: no frame of its own stays suspended around the request.
Awaitable<Result<InferenceResult>> OllamaProvider::chat(std::string model,
                                                        std::vector<ChatMessage> messages,
                                                        std::optional<std::uint32_t> max_tokens,
                                                        std::optional<float> temperature) const {
  ai_detail::BodyWriter body;
  body.string("model", model).open_array("messages");
  for (const auto& m : messages) {
    body.open_object().string("role", m.role).string("content", m.content).close();
  }
  body.close().boolean("stream", false);
  put_options(body, max_tokens, temperature);
  return ai_detail::exchange(*http_, base_ + "/api/chat", std::move(body).finish(), {}, kChat,
                             kChatMembers, decode_chat);
}

Awaitable<Result<InferenceResult>> OllamaProvider::complete(
    std::string model, std::string prompt, std::optional<std::uint32_t> max_tokens,
    std::optional<float> temperature) const {
  ai_detail::BodyWriter body;
  body.string("model", model).string("prompt", prompt).boolean("stream", false);
  put_options(body, max_tokens, temperature);
  return ai_detail::exchange(*http_, base_ + "/api/generate", std::move(body).finish(), {},
                             kGenerate, kGenerateMembers, decode_generate);
}

Awaitable<Result<EmbeddingResult>> OllamaProvider::embed(std::string model,
                                                         std::string input) const {
  ai_detail::BodyWriter body;
  body.string("model", model).string("prompt", input);
  return ai_detail::exchange(*http_, base_ + "/api/embeddings", std::move(body).finish(), {},
                             kEmbedding, kEmbeddingMembers, decode_embedding);
}

Awaitable<Result<void>> OllamaProvider::load(std::string model) const {
  ai_detail::BodyWriter body;
  body.string("model", model).boolean("stream", false);
  // Every argument named before the exchange is awaited.
  std::string url = base_ + "/api/generate";
  Result<std::string> text = std::move(body).finish();
  std::vector<HttpHeader> headers;
  auto exchanging = ai_detail::exchange(*http_, std::move(url), std::move(text), std::move(headers),
                                        kLoad, kLoadMembers, decode_load);
  auto loaded = co_await std::move(exchanging);
  if (!loaded) co_return std::move(loaded).error();
  co_return Result<void>();
}

Result<InferenceResult> OllamaProvider::decode_chat_answer(std::string_view body) {
  return ai_detail::decode_body(body, kChatMembers, decode_chat);
}

Result<InferenceResult> OllamaProvider::decode_generate_answer(std::string_view body) {
  return ai_detail::decode_body(body, kGenerateMembers, decode_generate);
}

Result<EmbeddingResult> OllamaProvider::decode_embedding_answer(std::string_view body) {
  return ai_detail::decode_body(body, kEmbeddingMembers, decode_embedding);
}

}  // namespace zv
