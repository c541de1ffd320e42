#include "platform/sysprobe.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace zv {

namespace {

class LinuxProbe final : public SystemProbe {
 public:
  std::string cpu_brand() override {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("model name", 0) == 0) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
      }
    }
    return "";
  }

  unsigned logical_cpus() override {
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<unsigned>(n) : 1;
  }

  unsigned cpus_online() override {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
  }

  Result<std::vector<CpuTimes>> cpu_times() override {
    std::ifstream in("/proc/stat");
    if (!in) return Error("reading /proc/stat");
    std::vector<CpuTimes> out;
    std::string line;
    while (std::getline(in, line)) {
      // Per-processor lines are "cpuN ..."; the summary line "cpu ..." is skipped.
      if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] == ' ') continue;
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      std::uint64_t v[10] = {};
      for (auto& x : v) fields >> x;
      // user nice system idle iowait irq softirq steal (guest time is already in user).
      const std::uint64_t idle = v[3] + v[4];
      const std::uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
      out.push_back(CpuTimes{total - idle, total});
    }
    if (out.empty()) return Error("reading /proc/stat").caused_by("no processors listed");
    return out;
  }

  Result<MemoryInfo> memory() override {
    std::ifstream in("/proc/meminfo");
    if (!in) return Error("reading /proc/meminfo");
    std::uint64_t total_kb = 0, available_kb = 0;
    bool have_total = false, have_available = false;
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
      std::getline(in, unit);
      if (key == "MemTotal:") {
        total_kb = value;
        have_total = true;
      } else if (key == "MemAvailable:") {
        available_kb = value;
        have_available = true;
      }
    }
    if (!have_total || !have_available) {
      return Error("reading /proc/meminfo").caused_by("MemTotal or MemAvailable missing");
    }
    MemoryInfo m;
    m.total_bytes = total_kb * 1024;
    m.used_bytes = (total_kb > available_kb ? total_kb - available_kb : 0) * 1024;
    return m;
  }

  Result<LoadAverages> load_averages() override {
    std::ifstream in("/proc/loadavg");
    LoadAverages l;
    if (!(in >> l.one >> l.five >> l.fifteen)) return Error("reading /proc/loadavg");
    return l;
  }

  Result<std::uint64_t> uptime_seconds() override {
    std::ifstream in("/proc/uptime");
    double up = 0;
    if (!(in >> up)) return Error("reading /proc/uptime");
    return static_cast<std::uint64_t>(up);
  }

  std::optional<std::string> host_name() override {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
  }
};

}  // namespace

std::shared_ptr<SystemProbe> make_system_probe() { return std::make_shared<LinuxProbe>(); }

double cpu_usage_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double total = static_cast<double>(after.total - before.total);
  const double busy =
      after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  return busy * 100.0 / total;
}

}  // namespace zv
