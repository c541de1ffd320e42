#include "core/work_conditions.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace zv {

namespace {

constexpr std::array<const char*, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// "HH:MM" from 00:00 to 24:00; nullopt for anything else.
std::optional<std::uint16_t> parse_clock(const std::string& text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0U, 1U, 3U, 4U}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return std::nullopt;
  return static_cast<std::uint16_t>(hours * 60 + minutes);
}

Result<ScheduleWindow> read_window(const json& value, const DuplicateSet* duplicates,
                                   const std::string& path, const std::string& name) {
  auto reader = ObjectReader::open(value, duplicates, path);
  if (!reader) return Error(name).caused_by(reader.error());
  ScheduleWindow window;
  auto days = reader->string_list_or("days", {});
  if (!days) return Error(name).caused_by(days.error());
  if (days->empty()) return Error(name + ".days must name at least one day");
  for (const auto& day : *days) {
    const auto* found =
        std::find_if(kDays.begin(), kDays.end(), [&](const char* d) { return day == d; });
    if (found == kDays.end()) {
      return Error(name + ".days: \"" + printable(day, 16) + "\" is not one of mon ... sun");
    }
    const auto index = static_cast<std::uint8_t>(found - kDays.begin());
    if (std::find(window.days.begin(), window.days.end(), index) != window.days.end()) {
      return Error(name + ".days names " + day + " twice");
    }
    window.days.push_back(index);
  }
  for (auto [key, field] : {std::pair{"start", &window.start}, std::pair{"end", &window.end}}) {
    auto text = reader->string(key);
    if (!text) return Error(name).caused_by(text.error());
    auto minutes = parse_clock(*text);
    if (!minutes) return Error(name + "." + key + " must be a time HH:MM from 00:00 to 24:00");
    *field = *minutes;
  }
  if (window.start == window.end) return Error(name + " starts where it ends");
  // 24:00 is where a day ends: a window starting there is the next day's 00:00.
  if (window.start == 1440) return Error(name + ".start must be before 24:00");
  return window;
}

Result<std::optional<std::uint32_t>> bounded(const ObjectReader& reader, const char* key,
                                             std::uint64_t low, std::uint64_t high) {
  auto v = reader.optional_uint(key);
  if (!v) return std::move(v).error();
  if (!*v) return std::optional<std::uint32_t>();
  if (**v < low || **v > high) {
    return Error(std::string(key) + " must be from " + std::to_string(low) + " to " +
                 std::to_string(high));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

ordered_json optional_number(const std::optional<std::uint32_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

const char* day_name(std::uint8_t day) { return day < kDays.size() ? kDays[day] : "?"; }

std::string clock_text(std::uint16_t minutes) {
  std::string out(5, '0');
  const unsigned h = minutes / 60U;
  const unsigned m = minutes % 60U;
  out[0] = static_cast<char>('0' + h / 10U % 10U);
  out[1] = static_cast<char>('0' + h % 10U);
  out[2] = ':';
  out[3] = static_cast<char>('0' + m / 10U);
  out[4] = static_cast<char>('0' + m % 10U);
  return out;
}

bool WorkConditions::schedule_allows(const std::tm& t) const {
  if (!schedule) return true;
  // tm_wday counts from Sunday; the windows from Monday.
  const int today = (t.tm_wday + 6) % 7;
  const int yesterday = (today + 6) % 7;
  const int now = t.tm_hour * 60 + t.tm_min;
  for (const auto& w : *schedule) {
    const auto on = [&](int day) {
      return std::find(w.days.begin(), w.days.end(), day) != w.days.end();
    };
    if (w.start < w.end) {
      if (on(today) && now >= w.start && now < w.end) return true;
    } else {
      // Past midnight: the evening part today, the morning part from yesterday's window.
      if (on(today) && now >= w.start) return true;
      if (on(yesterday) && now < w.end) return true;
    }
  }
  return false;
}

ordered_json WorkConditions::to_json() const {
  ordered_json j = ordered_json::object();
  if (schedule) {
    ordered_json windows = ordered_json::array();
    for (const auto& w : *schedule) {
      ordered_json days = ordered_json::array();
      for (auto d : w.days) days.push_back(day_name(d));
      ordered_json window = ordered_json::object();
      window["days"] = std::move(days);
      window["start"] = clock_text(w.start);
      window["end"] = clock_text(w.end);
      windows.push_back(std::move(window));
    }
    j["schedule"] = std::move(windows);
  } else {
    j["schedule"] = nullptr;
  }
  j["pauseOnBattery"] = pause_on_battery;
  j["userIdleMinutes"] = optional_number(user_idle_minutes);
  j["maxCpuLoad"] = optional_number(max_cpu_load);
  j["maxGpuTemperature"] = optional_number(max_gpu_temperature);
  return j;
}

Result<WorkConditions> WorkConditions::from_json(const ObjectReader& reader) {
  WorkConditions out;
  if (const json* windows = reader.find("schedule"); windows != nullptr && !windows->is_null()) {
    if (!windows->is_array()) {
      return Error("schedule must be a list of windows, found " + describe_json(*windows));
    }
    if (windows->empty()) {
      return Error("schedule must hold at least one window (null: any time)");
    }
    std::vector<ScheduleWindow> list;
    const std::string base = reader.child_path("schedule");
    for (std::size_t i = 0; i < windows->size(); ++i) {
      const std::string index = std::to_string(i);
      auto window = read_window((*windows)[i], reader.duplicates(),
                                json_pointer_append(base, index), "schedule[" + index + "]");
      if (!window) return std::move(window).error();
      list.push_back(std::move(*window));
    }
    out.schedule = std::move(list);
  }
  auto battery = reader.boolean_or("pauseOnBattery", false);
  if (!battery) return std::move(battery).error();
  out.pause_on_battery = *battery;
  auto idle = bounded(reader, "userIdleMinutes", 1, kMaxIdleMinutes);
  if (!idle) return std::move(idle).error();
  auto cpu = bounded(reader, "maxCpuLoad", kMinCpuLoadLimit, kMaxCpuLoadLimit);
  if (!cpu) return std::move(cpu).error();
  auto gpu = bounded(reader, "maxGpuTemperature", kMinGpuTemperatureLimit, kMaxGpuTemperatureLimit);
  if (!gpu) return std::move(gpu).error();
  out.user_idle_minutes = *idle;
  out.max_cpu_load = *cpu;
  out.max_gpu_temperature = *gpu;
  return out;
}

}  // namespace zv
