#include "platform/sysprobe.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/text.h"

namespace zv {

namespace proc {

std::string cpu_brand(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    const auto lf = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, lf);
    cpuinfo.remove_prefix(lf == std::string_view::npos ? cpuinfo.size() : lf + 1);
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    // The name goes into messages as JSON text, which must be UTF-8.
    return start == std::string_view::npos ? std::string() : utf8_lossy(value.substr(start));
  }
  return "";
}

Result<std::vector<CpuTimes>> cpu_times(std::string_view stat) {
  std::istringstream in{std::string(stat)};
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
    // user nice system idle iowait irq softirq steal (guest time is already in user). Counters
    // of a real system are far from wrapping; odd ones give odd, never undefined, figures.
    const std::uint64_t idle = v[3] + v[4];
    const std::uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    out.push_back(CpuTimes{total >= idle ? total - idle : 0, total});
  }
  if (out.empty()) return Error("reading /proc/stat").caused_by("no processors listed");
  return out;
}

Result<MemoryInfo> memory(std::string_view meminfo) {
  std::istringstream in{std::string(meminfo)};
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
  constexpr std::uint64_t kMaxKb = std::numeric_limits<std::uint64_t>::max() / 1024;
  if (total_kb > kMaxKb) return Error("reading /proc/meminfo").caused_by("MemTotal out of range");
  MemoryInfo m;
  m.total_bytes = total_kb * 1024;
  m.used_bytes = (total_kb > available_kb ? total_kb - available_kb : 0) * 1024;
  return m;
}

Result<LoadAverages> load_averages(std::string_view loadavg) {
  std::istringstream in{std::string(loadavg)};
  LoadAverages l;
  if (!(in >> l.one >> l.five >> l.fifteen)) return Error("reading /proc/loadavg");
  for (const double v : {l.one, l.five, l.fifteen}) {
    if (!std::isfinite(v) || v < 0) return Error("reading /proc/loadavg").caused_by("out of range");
  }
  return l;
}

Result<std::uint64_t> uptime_seconds(std::string_view uptime) {
  std::istringstream in{std::string(uptime)};
  double up = 0;
  if (!(in >> up)) return Error("reading /proc/uptime");
  // 2^63 seconds is far beyond any uptime, and converts exactly.
  if (!(up >= 0 && up < 9223372036854775808.0)) {
    return Error("reading /proc/uptime").caused_by("out of range");
  }
  return static_cast<std::uint64_t>(up);
}

}  // namespace proc

namespace {

// The whole text of a /proc file (whose size reads as 0, so it is read to its end).
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

class LinuxProbe final : public SystemProbe {
 public:
  std::string cpu_brand() override {
    const auto text = read_text("/proc/cpuinfo");
    return text ? proc::cpu_brand(*text) : std::string();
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
    const auto text = read_text("/proc/stat");
    if (!text) return Error("reading /proc/stat");
    return proc::cpu_times(*text);
  }

  Result<MemoryInfo> memory() override {
    const auto text = read_text("/proc/meminfo");
    if (!text) return Error("reading /proc/meminfo");
    return proc::memory(*text);
  }

  Result<LoadAverages> load_averages() override {
    const auto text = read_text("/proc/loadavg");
    if (!text) return Error("reading /proc/loadavg");
    return proc::load_averages(*text);
  }

  Result<std::uint64_t> uptime_seconds() override {
    const auto text = read_text("/proc/uptime");
    if (!text) return Error("reading /proc/uptime");
    return proc::uptime_seconds(*text);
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
