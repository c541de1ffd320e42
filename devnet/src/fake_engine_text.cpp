// The engine's deterministic texts, token counts, vectors and model metadata.

#include <array>
#include <utility>

#include "devnet/src/fake_engine.h"
#include "devnet/src/fake_engine_internal.h"
#include "platform/text.h"

namespace zv::devnet {

namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ASCII letters, digits and "_", and every byte of a multi-byte UTF-8 character.
bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string_view tag_of(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
}

}  // namespace

std::vector<std::string_view> FakeEngine::tokenize(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_space(c)) {
      ++i;
    } else if (is_word(c)) {
      std::size_t j = i + 1;
      while (j < text.size() && is_word(static_cast<unsigned char>(text[j]))) ++j;
      tokens.push_back(text.substr(i, j - i));
      i = j;
    } else {
      tokens.push_back(text.substr(i, 1));
      ++i;
    }
  }
  return tokens;
}

std::uint32_t FakeEngine::count_tokens(std::string_view text) {
  return static_cast<std::uint32_t>(tokenize(text).size());
}

std::string_view FakeEngine::first_tokens(std::string_view text, std::size_t limit) {
  const auto tokens = tokenize(text);
  if (tokens.size() <= limit) return text;
  if (limit == 0) return {};
  const auto& last = tokens[limit - 1];
  return text.substr(0, static_cast<std::size_t>(last.data() - text.data()) + last.size());
}

std::string FakeEngine::answer_text(std::string_view input) {
  std::string out(kAnswerPrefix);
  out += input;
  return out;
}

std::vector<double> FakeEngine::embedding_of(std::string_view model, std::string_view input,
                                             std::size_t dimension) {
  std::string seed(model);
  seed += '\0';
  seed += input;
  std::uint64_t state = fnv1a64(seed);
  std::vector<double> out;
  out.reserve(dimension);
  for (std::size_t i = 0; i < dimension; ++i) {
    const auto step = static_cast<std::int64_t>(splitmix64(state) % 20001);
    out.push_back(static_cast<double>(step - 10000) / 10000.0);
  }
  return out;
}

std::vector<EngineModel> FakeEngine::default_models() {
  EngineModel small("qwen2.5:0.5b");
  small.size = 397821319;
  EngineModel medium("qwen2.5:1.5b");
  medium.size = 986061892;
  return {small, medium};
}

namespace engine_detail {

std::string normalize_model_name(std::string_view name) {
  std::string out(name);
  if (out.find(':') == std::string::npos) out += ":latest";
  return out;
}

std::string hex_digest(std::string_view seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t state = fnv1a64(seed);
  std::string out;
  out.reserve(64);
  for (int word = 0; word < 4; ++word) {
    std::uint64_t v = splitmix64(state);
    for (int nibble = 15; nibble >= 0; --nibble) out += kHex[(v >> (nibble * 4)) & 0xF];
  }
  return out;
}

EngineModel complete_model(EngineModel model) {
  model.name = normalize_model_name(model.name);
  if (model.digest.empty()) model.digest = hex_digest("manifest:" + model.name);
  if (model.modified_at.empty()) model.modified_at = "2025-01-06T09:30:00+00:00";
  if (model.parameter_size.empty()) {
    std::string tag(tag_of(model.name));
    if (tag.size() > 1 && (tag.back() == 'b' || tag.back() == 'B') &&
        (tag.front() >= '0' && tag.front() <= '9')) {
      tag.back() = 'B';
      model.parameter_size = tag;
    }
  }
  return model;
}

std::uint64_t pull_size(std::string_view normalized_name) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 6> kKnown = {{
      {"qwen2.5:0.5b", 397821319},
      {"qwen2.5:1.5b", 986061892},
      {"qwen2.5:3b", 1929912432},
      {"qwen2.5:7b", 4683087332},
      {"qwen2.5:latest", 4683087332},
      {"qwen2.5:14b", 8988124069},
  }};
  for (const auto& [name, size] : kKnown) {
    if (name == normalized_name) return size;
  }
  return 100'000'000 + fnv1a64(normalized_name) % 1'900'000'000;
}

ordered_json tags_entry(const EngineModel& model) {
  ordered_json details;
  details["parent_model"] = "";
  details["format"] = model.format;
  details["family"] = model.family;
  details["families"] = ordered_json::array({model.family});
  details["parameter_size"] = model.parameter_size;
  details["quantization_level"] = model.quantization_level;
  ordered_json entry;
  entry["name"] = model.name;
  entry["model"] = model.name;
  entry["modified_at"] = model.modified_at;
  entry["size"] = model.size;
  entry["digest"] = model.digest;
  entry["details"] = std::move(details);
  return entry;
}

}  // namespace engine_detail
}  // namespace zv::devnet
