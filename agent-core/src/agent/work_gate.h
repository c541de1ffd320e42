#pragma once

// Whether the node takes work now: the operator's own pause, and the conditions of the
// configuration (work hours, battery, a computer in use, heat and load) read from the machine
// every few seconds. While the gate is closed the agent refuses new assignments as at capacity;
// running tasks finish and heartbeats go on.
//
// A condition's verdict must hold for `settle` before the state follows it, so a reading that
// crosses a limit for a moment changes nothing; a temperature or load limit, once passed, holds
// until the reading is back below it by a margin (5 °C, 10 points), so the heat of the node's
// own work cannot make it flap (at most a quarter of a low limit). A source that fails keeps its
// last answer; a condition is unreadable only while its source has never answered. The
// operator's pause and resume, a change of the conditions and the first reading after start take
// effect at once.

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/work_conditions.h"
#include "machine/work_sources.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/runtime.h"
#include "platform/task.h"

namespace zv {

// The reasons a paused node gives, first match wins in this order.
inline constexpr const char* kPausedByOperator = "paused by the operator";
inline constexpr const char* kOutsideWorkHours = "outside the work hours";
inline constexpr const char* kOnBattery = "on battery power";
inline constexpr const char* kComputerInUse = "the computer is in use";
inline constexpr double kGpuTemperatureMargin = 5;  // °C below the limit to resume
inline constexpr double kCpuLoadMargin = 10;        // points below the limit to resume

struct WorkState {
  bool paused = false;
  bool manual = false;           // the operator's pause is on (conditions may hold as well)
  std::string reason;            // why the node is paused; empty while it works
  std::optional<UtcTime> since;  // the last change of `paused` or `reason`
  // Conditions that are set but cannot be read on this machine (they pause nothing):
  // "pauseOnBattery", "userIdleMinutes", "maxCpuLoad", "maxGpuTemperature".
  std::vector<std::string> unreadable;
  friend bool operator==(const WorkState&, const WorkState&) = default;
};

class WorkGate : public std::enable_shared_from_this<WorkGate> {
 public:
  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    Clock::duration check_interval = std::chrono::seconds(5);
    Clock::duration settle = std::chrono::seconds(30);
    // Told of every change of the state (not of `since` alone: a node that starts working
    // tells nothing), with the conditions in force, in order, under the
    // gate's lock: it must not call back into the gate. Called on the runtime or on the thread
    // of pause()/resume().
    std::function<void(const WorkState&, const WorkConditions&)> on_change;
  };

  static std::shared_ptr<WorkGate> create(Runtime& runtime, WorkConditions conditions,
                                          WorkSources sources, Options options = Options());
  ~WorkGate();

  // Starts reading the conditions: the first reading applies at once. Call once.
  void start();
  Awaitable<void> stop();

  // Whether new work is refused now; any thread.
  [[nodiscard]] bool paused() const;
  [[nodiscard]] WorkState state() const;
  [[nodiscard]] WorkConditions conditions() const;

  // The operator's pause, on or off at once; the conditions still apply after a resume.
  WorkState pause();
  WorkState resume();

  // Replaces the conditions and reads the machine against them at once; the same conditions
  // again change nothing.
  Awaitable<WorkState> set_conditions(WorkConditions conditions);

 private:
  struct Readings;
  WorkGate(Runtime& runtime, WorkConditions conditions, WorkSources sources, Options options);
  Awaitable<void> run();
  Awaitable<void> check(bool at_once);
  // The reason the conditions give now (empty: none), updating the limits' latches.
  std::string verdict(const WorkConditions& c, const Readings& r,
                      std::vector<std::string>& unreadable);
  void publish();  // with mutex_ held

  Runtime& runtime_;
  const WorkSources sources_;
  const Options options_;
  AsyncMutex check_lock_;  // one reading at a time
  TaskHandle loop_;

  mutable std::mutex mutex_;
  WorkConditions conditions_;  // guarded by mutex_
  bool manual_ = false;        // guarded by mutex_
  std::string applied_;        // the conditions' reason in force; guarded by mutex_
  // A different verdict waiting to settle, and since when; guarded by mutex_.
  std::optional<std::string> pending_;
  Clock::time_point pending_since_;
  std::vector<std::string> unreadable_;  // from the last reading; guarded by mutex_
  // Each source's last answer since the conditions were set; guarded by mutex_.
  std::optional<bool> last_battery_;
  std::optional<std::chrono::milliseconds> last_idle_;
  std::optional<double> last_cpu_, last_gpu_;
  bool gpu_hot_ = false;                 // latched limits; guarded by mutex_
  bool cpu_busy_ = false;
  WorkState state_;  // guarded by mutex_
  std::atomic<bool> paused_{false};
};

// The state's one text form, for the window and the daemon's control socket: {paused, manual,
// reason (null while working), since (RFC 3339, null before the first reading), unreadable,
// conditions (the configuration's form)}.
json work_state_json(const WorkState& state, const WorkConditions& conditions);

// The system's local time now.
std::tm local_time_now();

}  // namespace zv
