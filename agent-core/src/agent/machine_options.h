#pragma once

#include <memory>

#include "agent/agent.h"
#include "machine/system_info.h"
#include "machine/work_sources.h"

namespace zv {

// The agent's options for this machine: hardware from `hardware` (a new cache when null), the
// local model list from the engine (10 s limit), and heartbeat figures from the cache's probe.
// A program that starts agents again and again passes one cache to every start.
Agent::Options machine_agent_options(Runtime& runtime,
                                     std::shared_ptr<HardwareCache> hardware = nullptr);

}  // namespace zv
