#pragma once

#include "agent/agent.h"

namespace zv {

// The agent's options for this machine: hardware from the system probe and "nvidia-smi", the
// local model list from the engine (10 s limit), and heartbeat figures from the probe.
Agent::Options machine_agent_options(Runtime& runtime);

}  // namespace zv
