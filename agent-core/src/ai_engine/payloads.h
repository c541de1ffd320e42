#pragma once

// The records a task's request decodes into, and the results every provider hands back.
//
// Payload decoding is strict: a member given twice is refused, `max_tokens` must be a whole
// number from 0 to 2^32-1, `temperature` any number that fits a 32-bit float, texts must be
// strings, and null stands for "not given" only where a member is optional. Members that are
// not part of a record are ignored (a chat message's images are dropped). A record may also be
// written as an array holding its members' values in declaration order, with exactly as many
// elements as the record has members.
//
// Each decoder takes the value, plus the document's duplicate members and the JSON pointer of
// the value in that document; without them a member given twice in the received text cannot be
// seen, because the parsed value keeps only one of the two. On failure the error describes the
// problem (which member, what was expected, what was found) without quoting long texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace zv {

struct ChatMessage {
  std::string role;  // any text, passed on unchanged
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatPayload {
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  friend bool operator==(const ChatPayload&, const ChatPayload&) = default;
};

struct CompletionPayload {
  std::string prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  friend bool operator==(const CompletionPayload&, const CompletionPayload&) = default;
};

struct EmbeddingPayload {
  std::string input;
  friend bool operator==(const EmbeddingPayload&, const EmbeddingPayload&) = default;
};

// The largest answer body read from an engine (either provider). An answer is read whole
// before it is decoded; a larger one fails its task instead of taking the node's memory.
inline constexpr std::uint64_t kMaxEngineAnswerBytes = std::uint64_t{64} << 20;

// The answer to a chat or a completion. A token count the model server does not report is 0.
struct InferenceResult {
  std::string text;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const InferenceResult&, const InferenceResult&) = default;
};

struct EmbeddingResult {
  std::vector<double> embedding;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const EmbeddingResult&, const EmbeddingResult&) = default;
};

Result<ChatMessage> decode_chat_message(const json& value, const DuplicateSet* duplicates = nullptr,
                                        const std::string& path = {});
Result<ChatPayload> decode_chat_payload(const json& value, const DuplicateSet* duplicates = nullptr,
                                        const std::string& path = {});
Result<CompletionPayload> decode_completion_payload(const json& value,
                                                    const DuplicateSet* duplicates = nullptr,
                                                    const std::string& path = {});
Result<EmbeddingPayload> decode_embedding_payload(const json& value,
                                                  const DuplicateSet* duplicates = nullptr,
                                                  const std::string& path = {});

}  // namespace zv
