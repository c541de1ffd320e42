#include "ai_engine/openai_provider.h"

#include "ai_engine/provider_http.h"
#include "platform/text.h"

namespace zv {

namespace {

using ai_detail::StageMessages;

constexpr StageMessages kChat{"openai chat: request failed", "openai chat: non-2xx status",
                              "openai chat: parse failed"};
constexpr StageMessages kCompletion{"openai completion: request failed",
                                    "openai completion: non-2xx status",
                                    "openai completion: parse failed"};
constexpr StageMessages kEmbedding{"openai embedding: request failed",
                                   "openai embedding: non-2xx status",
                                   "openai embedding: parse failed"};

// The members each answer's decoder reads.
constexpr std::string_view kChoiceMembers[] = {"choices", "usage"};
constexpr std::string_view kEmbeddingMembers[] = {"data", "usage"};

// Members that were not given are left out, never written as null.
void put_limits(ai_detail::BodyWriter& body, std::optional<std::uint32_t> max_tokens,
                std::optional<float> temperature) {
  if (max_tokens) body.uint("max_tokens", *max_tokens);
  if (temperature) body.f32("temperature", *temperature);
}

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};

// `usage` is optional: absent or null gives zero counts.
Result<Usage> read_usage(const ObjectReader& root) {
  const json* v = root.find("usage");
  if (v == nullptr || v->is_null()) return Usage();
  auto usage = ObjectReader::open(*v, root.duplicates(), root.child_path("usage"));
  if (!usage) return Error("member `usage`").caused_by(usage.error());
  auto prompt = ai_detail::token_count(*usage, "prompt_tokens");
  if (!prompt) return Error("member `usage`").caused_by(prompt.error());
  auto completion = ai_detail::token_count(*usage, "completion_tokens");
  if (!completion) return Error("member `usage`").caused_by(completion.error());
  Usage out;
  out.prompt_tokens = *prompt;
  out.completion_tokens = *completion;
  return out;
}

Result<InferenceResult> decode_chat(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto choices = ai_detail::object_array(*root, "choices");
  if (!choices) return std::move(choices).error();
  // Every choice must be well-formed; only the first one's content is used.
  std::string text;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    auto message = ai_detail::required_object((*choices)[i], "message");
    if (!message) return ai_detail::element_error("choices", i, message.error());
    auto content = message->optional_string("content");
    if (!content) {
      return ai_detail::element_error("choices", i,
                                      Error("member `message`").caused_by(content.error()));
    }
    if (i == 0 && content->has_value()) text = std::move(**content);
  }
  auto usage = read_usage(*root);
  if (!usage) return std::move(usage).error();
  return InferenceResult{std::move(text), usage->prompt_tokens, usage->completion_tokens};
}

Result<InferenceResult> decode_completion(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto choices = ai_detail::object_array(*root, "choices");
  if (!choices) return std::move(choices).error();
  std::string text;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    auto choice_text = (*choices)[i].string("text");
    if (!choice_text) return ai_detail::element_error("choices", i, choice_text.error());
    if (i == 0) text = std::move(*choice_text);
  }
  auto usage = read_usage(*root);
  if (!usage) return std::move(usage).error();
  return InferenceResult{std::move(text), usage->prompt_tokens, usage->completion_tokens};
}

Result<EmbeddingResult> decode_embedding(const ParsedJson& doc) {
  auto root = ObjectReader::open(doc.value, &doc.duplicates);
  if (!root) return std::move(root).error();
  auto data = ai_detail::object_array(*root, "data");
  if (!data) return std::move(data).error();
  std::vector<double> embedding;
  for (std::size_t i = 0; i < data->size(); ++i) {
    auto vector = ai_detail::number_array((*data)[i], "embedding");
    if (!vector) return ai_detail::element_error("data", i, vector.error());
    if (i == 0) embedding = std::move(*vector);
  }
  auto usage = read_usage(*root);
  if (!usage) return std::move(usage).error();
  return EmbeddingResult{std::move(embedding), usage->prompt_tokens, usage->completion_tokens};
}

}  // namespace

OpenAiProvider::OpenAiProvider(Executor ex, std::string_view base_url, std::string api_key,
                               HttpClient::Options options)
    : base_(trim_trailing_slashes(base_url)),
      api_key_(std::move(api_key)),
      http_(std::make_unique<HttpClient>(std::move(ex), std::move(options))) {}

std::vector<HttpHeader> OpenAiProvider::auth_headers() const {
  return {HttpHeader{"Authorization", "Bearer " + api_key_}};
}

Awaitable<Result<InferenceResult>> OpenAiProvider::chat(std::string model,
                                                        std::vector<ChatMessage> messages,
                                                        std::optional<std::uint32_t> max_tokens,
                                                        std::optional<float> temperature) const {
  ai_detail::BodyWriter body;
  body.string("model", model).open_array("messages");
  for (const auto& m : messages) {
    body.open_object().string("role", m.role).string("content", m.content).close();
  }
  body.close();
  put_limits(body, max_tokens, temperature);
  return ai_detail::exchange(*http_, base_ + "/v1/chat/completions", std::move(body).finish(),
                             auth_headers(), kChat, kChoiceMembers, decode_chat);
}

Awaitable<Result<InferenceResult>> OpenAiProvider::complete(
    std::string model, std::string prompt, std::optional<std::uint32_t> max_tokens,
    std::optional<float> temperature) const {
  ai_detail::BodyWriter body;
  body.string("model", model).string("prompt", prompt);
  put_limits(body, max_tokens, temperature);
  return ai_detail::exchange(*http_, base_ + "/v1/completions", std::move(body).finish(),
                             auth_headers(), kCompletion, kChoiceMembers, decode_completion);
}

Awaitable<Result<EmbeddingResult>> OpenAiProvider::embed(std::string model,
                                                         std::string input) const {
  ai_detail::BodyWriter body;
  body.string("model", model).string("input", input);
  return ai_detail::exchange(*http_, base_ + "/v1/embeddings", std::move(body).finish(),
                             auth_headers(), kEmbedding, kEmbeddingMembers, decode_embedding);
}

Result<InferenceResult> OpenAiProvider::decode_chat_answer(std::string_view body) {
  return ai_detail::decode_body(body, kChoiceMembers, decode_chat);
}

Result<InferenceResult> OpenAiProvider::decode_completion_answer(std::string_view body) {
  return ai_detail::decode_body(body, kChoiceMembers, decode_completion);
}

Result<EmbeddingResult> OpenAiProvider::decode_embedding_answer(std::string_view body) {
  return ai_detail::decode_body(body, kEmbeddingMembers, decode_embedding);
}

}  // namespace zv
