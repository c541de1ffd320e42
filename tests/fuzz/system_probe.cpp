// What the machine tells about itself, from texts the fuzzer makes up: the /proc files and the
// output of "nvidia-smi". Whatever they hold, detection and sampling give finite figures in
// their ranges and texts that write out, never undefined conversions.

#include <cmath>

#include "machine/system_info.h"
#include "platform/sysprobe.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace zv;

// A system whose files hold the fuzzer's texts; every call reads them again, as the real probe
// does.
class TextProbe final : public SystemProbe {
 public:
  std::string_view cpuinfo, stat, meminfo, loadavg, uptime;
  std::string cpu_brand() override { return proc::cpu_brand(cpuinfo); }
  unsigned logical_cpus() override { return 4; }
  unsigned cpus_online() override { return 4; }
  Result<std::vector<CpuTimes>> cpu_times() override { return proc::cpu_times(stat); }
  Result<MemoryInfo> memory() override { return proc::memory(meminfo); }
  Result<LoadAverages> load_averages() override { return proc::load_averages(loadavg); }
  Result<std::uint64_t> uptime_seconds() override { return proc::uptime_seconds(uptime); }
  std::optional<std::string> host_name() override { return std::nullopt; }
};

bool finite_in(double v, double low, double high) {
  return std::isfinite(v) && v >= low && v <= high;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t exit_code = in.byte();
  TextProbe probe;
  probe.cpuinfo = in.field();
  probe.stat = in.field();
  probe.meminfo = in.field();
  probe.loadavg = in.field();
  probe.uptime = in.field();
  const std::string smi(in.rest());
  const ProgramRunner run = [&](const std::string&, const std::vector<std::string>&) {
    return Result<ProcessOutput>(ProcessOutput{exit_code % 2, smi});
  };

  const HardwareSpecs specs = detect_hardware(probe, run);
  (void)fuzz::dumped(json{{"cpu", specs.cpu}, {"gpu", specs.gpu}});
  ZV_FUZZ_CHECK(finite_in(specs.memory, 0, 1e12));
  ZV_FUZZ_CHECK(finite_in(specs.gpu_memory, 0, 1e12));
  (void)gpu_free_memory_gb(run);
  if (const auto celsius = gpu_temperature(run)) ZV_FUZZ_CHECK(finite_in(*celsius, -50, 200));

  const SystemMetrics m = sample_metrics(probe, std::chrono::milliseconds(0));
  ZV_FUZZ_CHECK(finite_in(m.cpu_percent, 0, 100));
  ZV_FUZZ_CHECK(finite_in(m.memory_percent, 0, 100));
  for (const double load : {m.load_avg_1, m.load_avg_5, m.load_avg_15}) {
    ZV_FUZZ_CHECK(std::isfinite(load) && load >= 0);
  }
  return 0;
}
