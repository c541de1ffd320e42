#pragma once

// Tasks as the backend assigns them, and runners that carry them to a model server on loopback.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "tasks/task_runner.h"

namespace zv::testing {

// A model the development engine holds.
inline constexpr const char* kTaskModel = "qwen2.5:0.5b";

// A task with id "t-1"; its priority and creation time are the record's defaults.
inline TaskData task(std::string type, json request, std::string model = kTaskModel) {
  TaskData t;
  t.task_id = "t-1";
  t.task_type = std::move(type);
  t.model_name = std::move(model);
  t.request_data = std::move(request);
  return t;
}

// A runner whose engine holds the provider of `kind`, reaching it at `base_url`; `key` is the
// OpenAI-compatible key (none: the engine's placeholder). A runner that cannot be built fails the
// test.
inline TaskRunner runner_at(Executor ex, AiProviderKind kind, const std::string& base_url,
                            std::optional<std::string> key = std::nullopt) {
  AiEngineSettings settings;
  settings.provider = kind;
  settings.ollama_url = base_url;
  settings.openai_base_url = base_url;
  settings.openai_api_key = std::move(key);
  auto built = AiEngine::create(std::move(ex), settings);
  if (!built) ADD_FAILURE() << built.error().chain();
  return TaskRunner(std::move(*built));
}

}  // namespace zv::testing
