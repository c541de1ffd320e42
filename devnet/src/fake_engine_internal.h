#pragma once

// Internal to the development engine: model naming and the catalogue of pullable sizes.

#include <cstdint>
#include <string>
#include <string_view>

#include "devnet/src/fake_engine.h"

namespace zv::devnet::engine_detail {

// "name" and "name:latest" are the same model; every other name is kept as given.
std::string normalize_model_name(std::string_view name);
// 64 lower-case hex digits derived from `seed` (an identifier, not a real content hash).
std::string hex_digest(std::string_view seed);
// The model with every empty derived member filled in and its name normalised.
EngineModel complete_model(EngineModel model);
// The bytes a pull of this (normalised) name transfers: the real size for the models the
// node recommends, a stable figure from 100 MB to 2 GB for any other name.
std::uint64_t pull_size(std::string_view normalized_name);
// One entry of the model list.
ordered_json tags_entry(const EngineModel& model);

}  // namespace zv::devnet::engine_detail
