/*
 * Turns parsed JSON into the request records for chats, completions and embeddings, or into an
 * error that says which member was wrong. Each decoder opens a RecordFields over the value, which
 * hides whether the record came as an object or as an array, and then pulls its members by index
 * through the typed helpers. Those indexes refer to the name tables above the decoders, so a
 * table's order is at once the array layout and the numbering the decoders use. Members are read
 * in that order and the first failure ends the decoding, so a partly filled record is not
 * returned.
 */
#include "ai_engine/payloads.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

namespace zv {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The members of one record, read from either of its two forms: an object (members by name) or
// an array (members by position, exactly one element per member).
class RecordFields {
 public:
  static Result<RecordFields> open(const json& value, const DuplicateSet* duplicates,
                                   const std::string& path,
                                   std::span<const std::string_view> names) {
    // The exact size check is what lets get() index the array without a bounds check of its own. A
    // chat written as an array therefore needs three elements even if the last two are null.
    if (value.is_array()) {
      if (value.size() != names.size()) {
        std::string list;
        for (auto name : names) list += (list.empty() ? "`" : ", `") + std::string(name) + "`";
        return Error("expected an array of " + std::to_string(names.size()) + " element" +
                     (names.size() == 1 ? "" : "s") + " (" + list + "), found " +
                     std::to_string(value.size()));
      }
      return RecordFields(value, nullptr, path, names);
    }
    if (!value.is_object()) {
      return Error("expected an object or an array, found " + describe_json(value));
    }
    // The duplicates are consulted only for the object form, since array elements have no names
    // that could repeat.
    auto reader = ObjectReader::open(value, duplicates, path);
    if (!reader) return std::move(reader).error();
    return RecordFields(value, &*reader, path, names);
  }

  // The member's value; nullptr when an object does not have it.
  [[nodiscard]] const json* get(std::size_t i) const {
    // In the array form the result is not nullptr, so a member left out is written as null there.
    // The chat [[["user","hi"]], null, 0.5] has one message, no max_tokens and a temperature of
    // 0.5.
    if (!by_name_) return &(*value_)[i];
    return reader_->find(names_[i]);
  }

  // Names the member in error texts.
  [[nodiscard]] std::string what(std::size_t i) const {
    if (by_name_) return "member `" + std::string(names_[i]) + "`";
    return "element " + std::to_string(i) + " (`" + std::string(names_[i]) + "`)";
  }

  // The JSON pointer of the member's value in its document.
  [[nodiscard]] std::string path_of(std::size_t i) const {
    // The temporary text from std::to_string lives until the end of this return expression, so it
    // outlasts the call that reads it. A chat at the document root gives /messages in the object
    // form and /0 in the array form.
    return json_pointer_append(path_, by_name_ ? names_[i] : std::to_string(i));
  }

  // Reached only for objects, because get() does not return nullptr for an array.
  [[nodiscard]] Error missing(std::size_t i) const {
    return Error("missing member `" + std::string(names_[i]) + "`");
  }

 private:
  RecordFields(const json& value, const ObjectReader* reader, std::string path,
               std::span<const std::string_view> names)
      : value_(&value), by_name_(reader != nullptr), path_(std::move(path)), names_(names) {
    // The reader passed in is a local of open(), so it is copied here instead of being kept by
    // pointer.
    if (reader) reader_.emplace(*reader);
  }

  // Not owned: the JSON value must outlive this object. The names are a view too, which holds
  // because the tables passed in are constants.
  const json* value_;
  bool by_name_;
  std::optional<ObjectReader> reader_;
  std::string path_;
  std::span<const std::string_view> names_;
};

// Null does not count as absent here: get() returns a pointer to the null value, which then goes
// to json_to_string like any other value that is not a string.
Result<std::string> required_string(const RecordFields& f, std::size_t i) {
  const json* v = f.get(i);
  if (v == nullptr) return f.missing(i);
  if (v->is_string()) return v->get<std::string>();
  return json_to_string(*v, f.what(i));
}

Result<std::optional<std::uint32_t>> optional_u32(const RecordFields& f, std::size_t i) {
  const json* v = f.get(i);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
  if (auto n = json_as_uint(*v, kU32Max)) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
  }
  // Called for its error text only. This relies on json_to_uint refusing whatever json_as_uint
  // refused with the same limit: 4294967295 is accepted above, 4294967296 ends up here.
  return json_to_uint(*v, kU32Max, f.what(i)).error();
}

// A number outside the float range would become infinity, which no request body can carry.
Result<std::optional<float>> optional_f32(const RecordFields& f, std::size_t i) {
  const json* v = f.get(i);
  if (v == nullptr || v->is_null()) return std::optional<float>();
  if (!v->is_number()) {
    return Error(f.what(i) + ": expected a number, found " + describe_json(*v));
  }
  // The range is checked on the double, before narrowing, because converting an out-of-range
  // double to float is undefined behaviour in C++.
  const double d = v->get<double>();
  // Written as a negated <= so that NaN, which compares false with everything, is refused as well.
  // 1e39 exceeds the float maximum of about 3.4e38 and fails, while 0.7 passes and is rounded to
  // the nearest float.
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return Error(f.what(i) + ": expected a number within the range of a 32-bit float, found " +
                 describe_json(*v));
  }
  return std::optional<float>(static_cast<float>(d));
}

// Decodes the messages one by one with decode_chat_message, so one list may mix both record forms.
// An empty array is accepted and gives an empty vector; one bad message fails the whole list.
Result<std::vector<ChatMessage>> required_messages(const RecordFields& f, std::size_t i,
                                                   const DuplicateSet* duplicates) {
  const json* v = f.get(i);
  if (v == nullptr) return f.missing(i);
  if (!v->is_array()) {
    return Error(f.what(i) + ": expected an array of chat messages, found " + describe_json(*v));
  }
  // Computed once and extended by the index for each message, so a repeated member in the third
  // message is looked up under /messages/2 when the chat is the document root.
  const std::string array_path = f.path_of(i);
  std::vector<ChatMessage> out;
  out.reserve(v->size());
  for (std::size_t k = 0; k < v->size(); ++k) {
    auto m = decode_chat_message((*v)[k], duplicates,
                                 json_pointer_append(array_path, std::to_string(k)));
    if (!m) {
      // Builds the chain from the outside in: the list member, then the element's index, then the
      // problem inside that message.
      return Error(f.what(i)).caused_by(Error("element " + std::to_string(k)).caused_by(m.error()));
    }
    out.push_back(std::move(*m));
  }
  return out;
}

// The order in these tables has to match the indexes used in the decoders below. Adding a name
// also changes the number of elements the array form must have.
constexpr std::array<std::string_view, 2> kChatMessageFields{"role", "content"};
constexpr std::array<std::string_view, 3> kChatFields{"messages", "max_tokens", "temperature"};
constexpr std::array<std::string_view, 3> kCompletionFields{"prompt", "max_tokens", "temperature"};
constexpr std::array<std::string_view, 1> kEmbeddingFields{"input"};

}  // namespace

Result<ChatMessage> decode_chat_message(const json& value, const DuplicateSet* duplicates,
                                        const std::string& path) {
  auto f = RecordFields::open(value, duplicates, path, kChatMessageFields);
  if (!f) return std::move(f).error();
  auto role = required_string(*f, 0);
  if (!role) return std::move(role).error();
  auto content = required_string(*f, 1);
  if (!content) return std::move(content).error();
  return ChatMessage{std::move(*role), std::move(*content)};
}

Result<ChatPayload> decode_chat_payload(const json& value, const DuplicateSet* duplicates,
                                        const std::string& path) {
  auto f = RecordFields::open(value, duplicates, path, kChatFields);
  if (!f) return std::move(f).error();
  auto messages = required_messages(*f, 0, duplicates);
  if (!messages) return std::move(messages).error();
  auto max_tokens = optional_u32(*f, 1);
  if (!max_tokens) return std::move(max_tokens).error();
  auto temperature = optional_f32(*f, 2);
  if (!temperature) return std::move(temperature).error();
  // Only the messages are moved. The two optionals hold plain numbers, so copying them costs
  // nothing.
  return ChatPayload{std::move(*messages), *max_tokens, *temperature};
}

Result<CompletionPayload> decode_completion_payload(const json& value,
                                                    const DuplicateSet* duplicates,
                                                    const std::string& path) {
  auto f = RecordFields::open(value, duplicates, path, kCompletionFields);
  if (!f) return std::move(f).error();
  auto prompt = required_string(*f, 0);
  if (!prompt) return std::move(prompt).error();
  auto max_tokens = optional_u32(*f, 1);
  if (!max_tokens) return std::move(max_tokens).error();
  auto temperature = optional_f32(*f, 2);
  if (!temperature) return std::move(temperature).error();
  return CompletionPayload{std::move(*prompt), *max_tokens, *temperature};
}

Result<EmbeddingPayload> decode_embedding_payload(const json& value, const DuplicateSet* duplicates,
                                                  const std::string& path) {
  auto f = RecordFields::open(value, duplicates, path, kEmbeddingFields);
  if (!f) return std::move(f).error();
  auto input = required_string(*f, 0);
  if (!input) return std::move(input).error();
  return EmbeddingPayload{std::move(*input)};
}

}  // namespace zv
