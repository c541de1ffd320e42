#pragma once

// What the machine tells the work gate about how it is used right now: the battery, the user's
// idle time, the processors' load and the hottest card's temperature.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "platform/sysprobe.h"

namespace zv {

// Where the gate's readings come from. Each is called on the blocking pool, only while its
// condition is set, and must end within its own time limit; nullopt means "cannot tell now",
// and a missing function means this machine has no such source.
struct WorkSources {
  std::function<std::optional<bool>()> on_battery;
  std::function<std::optional<std::chrono::milliseconds>()> user_idle_time;
  std::function<std::optional<double>()> cpu_load;         // percent, 0 to 100
  std::function<std::optional<double>()> gpu_temperature;  // °C of the hottest card
  // The local time that the schedule is read against; the system's by default.
  std::function<std::tm()> local_time;
};

// This machine's sources: the battery and the user's idle time (D-Bus, the power-supply
// files), processor use since the last reading, and the hottest card's temperature
// ("nvidia-smi", within its time limit).
WorkSources machine_work_sources(std::shared_ptr<SystemProbe> probe);

}  // namespace zv
