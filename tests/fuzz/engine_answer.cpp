// What an engine answers: the model list, a pull progress line, and the chat, completion and
// embedding answers of both providers. Any body decodes or fails with an error; what decodes
// writes out whole, and an embedding's text reads back as the same numbers.

#include "ai_engine/ollama_provider.h"
#include "ai_engine/openai_provider.h"
#include "machine/ollama_setup.h"
#include "tasks/task_runner.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void check_text(const zv::Result<zv::InferenceResult>& r) {
  if (r) (void)zv::fuzz::dumped(zv::json(r->text));
}

void check_embedding(const zv::Result<zv::EmbeddingResult>& r) {
  if (!r) return;
  const std::string text = zv::format_embedding(r->embedding);
  auto back = zv::parse_json(text);
  ZV_FUZZ_CHECK(back.ok() && back->value.is_array());
  ZV_FUZZ_CHECK(back->value.size() == r->embedding.size());
  for (std::size_t i = 0; i < r->embedding.size(); ++i) {
    const zv::json& v = back->value[i];
    if (v.is_null()) continue;  // a value JSON cannot carry
    ZV_FUZZ_CHECK(v.get<double>() == r->embedding[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string_view body = in.rest();
  switch (choice % 8) {
    case 0:
      if (auto models = decode_tags(body)) {
        for (const auto& m : *models) (void)fuzz::dumped(json(m.name));
      }
      break;
    case 1:
      if (auto line = parse_json(body)) (void)fuzz::dumped(pull_progress_payload(line->value));
      break;
    case 2:
      check_text(OllamaProvider::decode_chat_answer(body));
      break;
    case 3:
      check_text(OllamaProvider::decode_generate_answer(body));
      break;
    case 4:
      check_embedding(OllamaProvider::decode_embedding_answer(body));
      break;
    case 5:
      check_text(OpenAiProvider::decode_chat_answer(body));
      break;
    case 6:
      check_text(OpenAiProvider::decode_completion_answer(body));
      break;
    default:
      check_embedding(OpenAiProvider::decode_embedding_answer(body));
      break;
  }
  return 0;
}
