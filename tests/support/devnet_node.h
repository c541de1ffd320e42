#pragma once

// A node on the development network: the in-process backend and engine, and a configuration
// that points a node at them.

#include <string>
#include <utility>

#include "core/config.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"

namespace zv::testing {

// An engine that answers at once instead of taking the time a model would.
inline devnet::FakeEngine::Options instant_engine() {
  devnet::FakeEngine::Options o;
  o.instant = true;
  return o;
}

// The configuration of a node named `name` that registers with and connects to `backend` and
// runs its tasks on `engine` as its Ollama server; everything else is the record's default.
inline AgentConfig devnet_config(const devnet::FakeBackend& backend,
                                 const devnet::FakeEngine& engine, std::string name) {
  AgentConfig config;
  config.backend_url = backend.base_url();
  config.ws_url = backend.ws_base_url();
  config.node_name = std::move(name);
  config.ai_engine.ollama_url = engine.base_url();
  return config;
}

}  // namespace zv::testing
