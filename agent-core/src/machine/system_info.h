#pragma once

// The machine's hardware and load.
// Everything reads the system through a SystemProbe and starts helper programs through a
// ProgramRunner, so that callers (and tests) choose where the figures come from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/graphics_cards.h"
#include "platform/process.h"
#include "platform/sysprobe.h"

namespace zv {

struct HardwareSpecs {
  std::string cpu;  // "<brand> (<n> cores)", "Unknown (<n> cores)" or "Unknown"
  // The card the backend is told of: the first NVIDIA card, else the first AMD or Intel card
  // that is not a processor's integrated graphics; "None" without one.
  std::string gpu = "None";
  double memory = 0;      // GB of 2^30 bytes, one decimal
  double gpu_memory = 0;  // that card's memory, GB of 1024 MiB, one decimal; 0 without a card
  // Every card of every vendor: NVIDIA's first, then the others by PCI slot.
  std::vector<GraphicsCard> cards;
};

struct SystemMetrics {
  double cpu_percent = 0;     // mean use of all logical processors, 0 to 100, not rounded
  double memory_percent = 0;  // memory in use over total memory; 0 when the total reads 0
  double load_avg_1 = 0;
  double load_avg_5 = 0;
  double load_avg_15 = 0;
  std::uint64_t uptime = 0;  // whole seconds since boot; 0 when the system cannot tell
};

// Runs a program found through PATH and waits for it; run_process by default.
using ProgramRunner = std::function<Result<ProcessOutput>(const std::string& program,
                                                          const std::vector<std::string>& args)>;
ProgramRunner default_program_runner();

inline constexpr std::chrono::milliseconds kCpuSampleInterval{200};

// Never fails: whatever cannot be read falls back ("Unknown", "None", 0). Blocking: it reads
// system tables and waits for "nvidia-smi" when that can be started.
HardwareSpecs detect_hardware(SystemProbe& probe,
                              const ProgramRunner& run = default_program_runner(),
                              const GraphicsSources& sources = GraphicsSources());

// This machine's hardware, detected on the first call and kept for the life of the process: it
// does not change while the node runs, and detection waits for "nvidia-smi", which on a wedged
// driver hangs until its time limit. Pages that poll and agents that restart all read it from
// here, so a second detection never starts beside a running one; callers that come during the
// first detection wait for it. Thread-safe; blocking until the first detection has ended.
class HardwareCache {
 public:
  explicit HardwareCache(std::shared_ptr<SystemProbe> probe,
                         ProgramRunner run = default_program_runner());
  HardwareSpecs get();
  [[nodiscard]] const std::shared_ptr<SystemProbe>& probe() const { return probe_; }

 private:
  const std::shared_ptr<SystemProbe> probe_;
  const ProgramRunner run_;
  std::mutex mutex_;
  std::optional<HardwareSpecs> specs_;  // guarded by mutex_
};

// Never fails; a figure the system does not give is 0. Blocks the calling thread for
// `interval` between the two processor samples, so it belongs on the blocking pool.
SystemMetrics sample_metrics(SystemProbe& probe,
                             std::chrono::milliseconds interval = kCpuSampleInterval);

// The free memory of the first NVIDIA card in whole GB (cut, never negative); without one, the
// most free memory of an AMD or Intel card of its own (its whole memory when the driver does not
// tell what is free); 0 without a card or a readable figure.
std::uint64_t gpu_free_memory_gb(const ProgramRunner& run = default_program_runner(),
                                 const GraphicsSources& sources = GraphicsSources());

// The hottest NVIDIA card's temperature in °C from "nvidia-smi" (one line per card); nullopt
// without a card or a plausible figure. Blocking; without a runner, "nvidia-smi" is given 3 s.
// AMD and Intel cards count too, from their drivers' sensors.
std::optional<double> gpu_temperature();
std::optional<double> gpu_temperature(const ProgramRunner& run,
                                      const GraphicsSources& sources = GraphicsSources());
// The same from the program's output; a line that is not a figure from -50 to 200 is skipped.
std::optional<double> hottest_gpu_temperature(std::string_view output);

// Mean processor use in percent since the previous reading (over a short sample the first
// time), so that a reading every few seconds covers all of that time. Thread-safe; blocking.
class CpuLoadMeter {
 public:
  explicit CpuLoadMeter(std::shared_ptr<SystemProbe> probe) : probe_(std::move(probe)) {}
  std::optional<double> read();

 private:
  const std::shared_ptr<SystemProbe> probe_;
  std::mutex mutex_;
  std::optional<std::vector<CpuTimes>> last_;  // guarded by mutex_
};

}  // namespace zv
