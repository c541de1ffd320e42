#pragma once

#include <memory>

#include "agent/agent.h"
#include "agent/work_gate.h"
#include "machine/system_info.h"

namespace zv {

// The agent's options for this machine: hardware from `hardware` (a new cache when null), the
// local model list from the engine (10 s limit), and heartbeat figures from the cache's probe.
// A program that starts agents again and again passes one cache to every start.
Agent::Options machine_agent_options(Runtime& runtime,
                                     std::shared_ptr<HardwareCache> hardware = nullptr);

// What this machine tells the work gate: the battery and the user's idle time (D-Bus, the
// power-supply files), processor use since the last reading, and the hottest card's
// temperature ("nvidia-smi", within its time limit).
WorkSources machine_work_sources(std::shared_ptr<SystemProbe> probe);

}  // namespace zv
