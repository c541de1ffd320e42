#pragma once

// When the operator lets the node take work: a weekly schedule, and conditions under which it
// steps aside (on battery, while the computer is in use, while the machine runs hot or busy).
// Each is off by default, so a configuration without them works as it always did.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace zv {

// One weekly window of work: on each of `days` (0 = Monday ... 6 = Sunday) from `start` to
// `end`, in minutes since local midnight (0 to 1440). An end before the start runs past
// midnight into the next day; the window belongs to the day it starts on.
struct ScheduleWindow {
  std::vector<std::uint8_t> days;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
};

inline constexpr std::uint64_t kMaxIdleMinutes = 1440;
inline constexpr std::uint64_t kMinCpuLoadLimit = 10;
inline constexpr std::uint64_t kMaxCpuLoadLimit = 100;
inline constexpr std::uint64_t kMinGpuTemperatureLimit = 40;
inline constexpr std::uint64_t kMaxGpuTemperatureLimit = 110;

struct WorkConditions {
  // Absent: any time. Otherwise at least one window, and work only inside one.
  std::optional<std::vector<ScheduleWindow>> schedule;
  bool pause_on_battery = false;
  // Work only once the user has been idle this many minutes (1 to 1440).
  std::optional<std::uint32_t> user_idle_minutes;
  // Step aside while the processors are busier than this, in percent (10 to 100).
  std::optional<std::uint32_t> max_cpu_load;
  // Step aside while the GPU is hotter than this, in °C (40 to 110).
  std::optional<std::uint32_t> max_gpu_temperature;

  // Nothing set: the node works whenever it runs.
  [[nodiscard]] bool none() const { return *this == WorkConditions(); }

  // Whether the schedule lets the node work at local time `t` (always without a schedule).
  [[nodiscard]] bool schedule_allows(const std::tm& t) const;

  // The `workConditions` member's form: every member, `schedule` null when absent, times as
  // "HH:MM" and days as "mon" ... "sun".
  [[nodiscard]] ordered_json to_json() const;
  // Reads that form strictly: a member given twice, a wrong type, a value out of its range, a
  // window without days or with a day twice, or one that starts where it ends is an error
  // naming the member ("schedule[0].start: ..."). Absent members keep their defaults.
  static Result<WorkConditions> from_json(const ObjectReader& reader);

  friend bool operator==(const WorkConditions&, const WorkConditions&) = default;
};

// "mon" ... "sun" for 0 ... 6.
const char* day_name(std::uint8_t day);
// "HH:MM" for minutes since midnight (1440 is "24:00").
std::string clock_text(std::uint16_t minutes);

}  // namespace zv
