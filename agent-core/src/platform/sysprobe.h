#pragma once

// What the operating system tells about the machine. The Linux implementation reads /proc and
// sysconf; other systems get their own implementation of the same interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zv {

// Cumulative processor time of one logical processor, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // memory in use: total less what is available to programs
};

struct LoadAverages {
  double one = 0, five = 0, fifteen = 0;
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // The processor's brand text ("" when unknown) and the number of logical processors.
  virtual std::string cpu_brand() = 0;
  virtual unsigned logical_cpus() = 0;
  virtual unsigned cpus_online() = 0;
  // One entry per logical processor.
  virtual Result<std::vector<CpuTimes>> cpu_times() = 0;
  virtual Result<MemoryInfo> memory() = 0;
  virtual Result<LoadAverages> load_averages() = 0;
  virtual Result<std::uint64_t> uptime_seconds() = 0;
  // nullopt when the host name cannot be read or is not valid text.
  virtual std::optional<std::string> host_name() = 0;
};

// Readers of the Linux /proc files' text, apart from the files so that any text can be tried.
// Odd figures (out of range, not finite) are errors, never undefined conversions.
namespace proc {
// The first "model name", as valid UTF-8 (invalid bytes replaced); "" when there is none.
std::string cpu_brand(std::string_view cpuinfo);
Result<std::vector<CpuTimes>> cpu_times(std::string_view stat);
Result<MemoryInfo> memory(std::string_view meminfo);
Result<LoadAverages> load_averages(std::string_view loadavg);
Result<std::uint64_t> uptime_seconds(std::string_view uptime);
}  // namespace proc

// The probe of the system this program runs on.
std::shared_ptr<SystemProbe> make_system_probe();

// Processor use in percent between two samples of the same processors (0 for an idle pair).
double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace zv
