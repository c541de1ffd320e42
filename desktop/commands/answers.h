#pragma once

// The shapes of the page's answers built from what the core found: the machine's hardware and
// load, the local engine's state and models, and the outcome of a long engine operation.

#include <cstdint>
#include <string>
#include <vector>

#include "machine/ollama_setup.h"
#include "machine/system_info.h"
#include "platform/json.h"
#include "platform/result.h"

namespace zv::desktop {

// {cpu, memory, gpu, gpuMemory}: the answer of both hardware commands.
json hardware_answer(const HardwareSpecs& specs);

// dashboard_get_system_metrics from one sample, one detection and the number of processors
// online (0 when the system cannot tell, which counts as 1): {cpuPercent, cpuCores,
// memoryTotalGb, memoryUsedGb, memoryPercent}.
json system_metrics_answer(const SystemMetrics& metrics, const HardwareSpecs& specs,
                           unsigned cpus_online);

// onboarding_check_ollama: {installed, running, models: [{name, size: 0}]}.
json check_ollama_answer(const OllamaState& state);
// dashboard_get_ollama_status: a running server lists `listed` (or, when listing failed, the
// status's names with size 0); any other state is reported as neither installed nor running.
json dashboard_ollama_answer(const OllamaState& state,
                             const Result<std::vector<ModelInfo>>& listed);
// models_list: [{name, size, modified_at}], empty when listing failed.
json models_list_answer(const Result<std::vector<ModelInfo>>& listed);
// onboarding_recommend_models: [{name, size, reason, recommended: true}].
json recommend_answer(const ModelRecommendation& choice);
// onboarding_pull_model and onboarding_install_engine: {success: true} or {success: false,
// error: the outermost message}.
json outcome_answer(const Result<void>& outcome);

// A rejection whose one message is the whole chain of `error`, outermost first: the page
// shows only a rejection's outermost message, and for a failed start the causes are what the
// operator acts on (a closed port, a proxy's 407, an untrusted certificate).
Error whole_for_page(const Error& error);

// "2.5 GB" (bytes / 2^30, one decimal), or "—" for 0.
std::string size_human(std::uint64_t bytes);

}  // namespace zv::desktop
