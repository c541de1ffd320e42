#include "machine/system_info.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "tests/support/path_shims.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::PathShims;
using testing::prints;

constexpr std::uint64_t kGiB = 1ull << 30;

// A machine without AMD or Intel cards, whatever this one has.
GraphicsSources no_drm_cards() {
  GraphicsSources s;
  s.sys_root = "/nonexistent/sys";
  s.pci_ids.clear();
  return s;
}

// Figures chosen by the test. cpu_times() hands out the queued samples in order and records
// when each was taken.
class FakeProbe final : public SystemProbe {
 public:
  std::string brand = "Test CPU";
  unsigned cpus = 4;
  unsigned online = 4;
  std::deque<Result<std::vector<CpuTimes>>> samples;
  Result<MemoryInfo> mem = MemoryInfo{16 * kGiB, 4 * kGiB};
  Result<LoadAverages> load = LoadAverages{1.5, 0.75, 0.25};
  Result<std::uint64_t> up = std::uint64_t{86'400};
  std::vector<std::chrono::steady_clock::time_point> sampled_at;

  std::string cpu_brand() override { return brand; }
  unsigned logical_cpus() override { return cpus; }
  unsigned cpus_online() override { return online; }
  Result<std::vector<CpuTimes>> cpu_times() override {
    sampled_at.push_back(std::chrono::steady_clock::now());
    if (samples.empty()) return Error("no sample");
    auto s = samples.front();
    samples.pop_front();
    return s;
  }
  Result<MemoryInfo> memory() override { return mem; }
  Result<LoadAverages> load_averages() override { return load; }
  Result<std::uint64_t> uptime_seconds() override { return up; }
  std::optional<std::string> host_name() override { return "test-host"; }
};

TEST(DetectHardware, DescribesTheProcessorAndTheMemory) {
  PathShims shims;  // no "nvidia-smi" anywhere
  const struct {
    std::string brand;
    unsigned cpus;
    std::uint64_t memory_bytes;
    const char* cpu;
    double memory;
  } cases[] = {
      {"  Intel(R) Xeon(R) CPU @ 2.20GHz \t", 8, 17179869184ull,
       "Intel(R) Xeon(R) CPU @ 2.20GHz (8 cores)", 16.0},
      {"   ", 4, 8 * kGiB - (4ull << 20), "Unknown (4 cores)", 8.0},  // rounds up to 8.0
      {"", 2, kGiB * 39 / 10, "Unknown (2 cores)", 3.9},
      {"Apple M2", 0, 0, "Unknown", 0.0},  // no processor list at all
      // Unicode spaces are trimmed too; 0.25 rounds half away from zero.
      {"\xC2\xA0"
       "Brand\xE2\x80\x83",
       1, kGiB / 4, "Brand (1 cores)", 0.3},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.brand = c.brand;
    probe.cpus = c.cpus;
    probe.mem = MemoryInfo{c.memory_bytes, 0};
    const auto specs = detect_hardware(probe, default_program_runner(), no_drm_cards());
    EXPECT_EQ(specs.cpu, c.cpu) << c.brand;
    EXPECT_DOUBLE_EQ(specs.memory, c.memory) << c.brand;
    EXPECT_EQ(specs.gpu, "None");
    EXPECT_EQ(specs.gpu_memory, 0.0);
  }

  FakeProbe unreadable;
  unreadable.mem = Error("reading /proc/meminfo");
  EXPECT_EQ(detect_hardware(unreadable).memory, 0.0);
}

TEST(DetectHardware, ReadsTheFirstNvidiaCardAndFallsBackOnAnythingElse) {
  PathShims shims;
  const struct {
    const char* name;
    std::optional<std::string> script;  // nullopt: no such program
    const char* gpu;
    double gpu_memory;
  } cases[] = {
      {"one card", prints("NVIDIA X, 8192\\n"), "NVIDIA X", 8.0},
      {"memory not available", prints("NVIDIA X, [N/A]\\n"), "NVIDIA X", 0.0},
      {"no comma", prints("NVIDIA X 8192\\n"), "None", 0.0},
      {"two cards", prints("NVIDIA A, 8192\\r\\nNVIDIA B, 24576\\n"), "NVIDIA A", 8.0},
      {"failing tool", prints("NVIDIA X, 8192\\n", 9), "None", 0.0},
      {"no tool", std::nullopt, "None", 0.0},
      {"no output", prints(""), "None", 0.0},
      {"empty first line", prints("\\nNVIDIA X, 8192\\n"), "None", 0.0},
      {"last line unterminated", prints(" Tesla T4 , 15360 , extra"), "Tesla T4", 15.0},
      {"fraction", prints("NVIDIA X, 12390.4\\n"), "NVIDIA X", 12.1},
      {"invalid UTF-8 replaced", prints("GPU\\377, 1024\\n"), "GPU\xEF\xBF\xBD", 1.0},
      {"not decimal", prints("NVIDIA X, 0x2000\\n"), "NVIDIA X", 0.0},
      // A figure no card has (a million GB or more) is garbage, not a reading.
      {"implausible", prints("NVIDIA X, 1" + std::string(300, '0') + "\\n"), "NVIDIA X", 0.0},
      {"negative", prints("NVIDIA X, -500\\n"), "NVIDIA X", 0.0},
      {"largest plausible", prints("NVIDIA X, 1023999897.6\\n"), "NVIDIA X", 999999.9},
  };
  for (const auto& c : cases) {
    shims.set("nvidia-smi", c.script);
    FakeProbe probe;
    const auto specs = detect_hardware(probe, default_program_runner(), no_drm_cards());
    EXPECT_EQ(specs.gpu, c.gpu) << c.name;
    EXPECT_DOUBLE_EQ(specs.gpu_memory, c.gpu_memory) << c.name;
  }
  // The last case reported a card, so every card was asked for after it (the registration's
  // own query is seen whole in TheProgramRunnerCanBeReplaced).
  EXPECT_EQ(shims.args("nvidia-smi"),
            "--query-gpu=pci.bus_id,name,memory.total,memory.free,temperature.gpu\n"
            "--format=csv,noheader,nounits\n");
}

TEST(DetectHardware, TheProgramRunnerCanBeReplaced) {
  FakeProbe probe;
  std::vector<std::vector<std::string>> seen;
  ProgramRunner run = [&seen](const std::string& program, const std::vector<std::string>& args) {
    seen.push_back({program});
    seen.back().insert(seen.back().end(), args.begin(), args.end());
    ProcessOutput out;
    out.exit_code = 0;
    out.stdout_text = args.front() == "--query-gpu=name,memory.total"
                          ? "Injected, 2048\n"
                          : "00000000:01:00.0, Injected, 2048, 1024, 50\n";
    return Result<ProcessOutput>(out);
  };
  const auto specs = detect_hardware(probe, run, no_drm_cards());
  EXPECT_EQ(specs.gpu, "Injected");
  EXPECT_EQ(specs.gpu_memory, 2.0);
  ASSERT_EQ(specs.cards.size(), 1u);
  EXPECT_EQ(specs.cards[0].pci_slot, "0000:01:00.0");
  EXPECT_EQ(specs.cards[0].free_memory_gb, std::optional<double>(1.0));
  EXPECT_EQ(specs.cards[0].temperature_c, std::optional<double>(50));
  // The registration's card from its own query, then every card from the fuller one.
  EXPECT_EQ(
      seen,
      (std::vector<std::vector<std::string>>{
          {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
          {"nvidia-smi", "--query-gpu=pci.bus_id,name,memory.total,memory.free,temperature.gpu",
           "--format=csv,noheader,nounits"}}));
}

// The work gate's heat limit reads the hottest card; anything that is not a plausible figure
// counts as no reading rather than a pause or a crash.
TEST(GpuTemperature, ReadsTheHottestCardAndSkipsWhatIsNotAReading) {
  PathShims shims;
  const struct {
    const char* name;
    std::optional<std::string> script;
    std::optional<double> celsius;
  } cases[] = {
      {"no tool", std::nullopt, std::nullopt},
      {"one card", prints("61\n"), 61.0},
      {"the hottest of three", prints("45\r\n88\n70"), 88.0},
      {"not available on one", prints("[N/A]\n72\n"), 72.0},
      {"none readable", prints("[N/A]\n\n"), std::nullopt},
      {"implausible", prints("1" + std::string(300, '0') + "\n-273\n"), std::nullopt},
      {"edge of plausible", prints("200\n-50\n"), 200.0},
      {"failing tool", prints("70\n", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    shims.set("nvidia-smi", c.script);
    EXPECT_EQ(gpu_temperature(), c.celsius) << c.name;
  }
  EXPECT_EQ(shims.args("nvidia-smi"),
            "--query-gpu=temperature.gpu\n--format=csv,noheader,nounits\n");
}

// Each reading covers all the time since the one before, so a short spike between two readings
// is weighed by its length instead of decided by when a sample happened to fall.
TEST(CpuLoadMeter, ReadsTheMeanUseSinceThePreviousReading) {
  auto probe = std::make_shared<FakeProbe>();
  probe->samples.push_back(std::vector<CpuTimes>{{0, 0}, {0, 0}});
  probe->samples.push_back(std::vector<CpuTimes>{{100, 100}, {0, 100}});    // 100 % and 0 %
  probe->samples.push_back(std::vector<CpuTimes>{{100, 200}, {100, 200}});  // 0 % and 100 %
  probe->samples.push_back(std::vector<CpuTimes>{{175, 300}, {175, 300}});  // 75 % each
  CpuLoadMeter meter(probe);
  EXPECT_EQ(meter.read(), std::optional<double>(50.0));
  EXPECT_EQ(meter.read(), std::optional<double>(50.0));
  EXPECT_EQ(meter.read(), std::optional<double>(75.0));
  EXPECT_EQ(meter.read(), std::nullopt);  // the probe has nothing more to give
}

TEST(SampleMetrics, AveragesProcessorsOverTheIntervalAndReadsTheRest) {
  FakeProbe probe;
  // Processor 0 half busy, processor 1 idle, processor 2 fully busy: 50 % on average.
  probe.samples.push_back(std::vector<CpuTimes>{{0, 0}, {100, 1000}, {10, 10}});
  probe.samples.push_back(std::vector<CpuTimes>{{50, 100}, {100, 2000}, {110, 110}});
  probe.mem = MemoryInfo{8 * kGiB, 3 * kGiB};
  const auto m = sample_metrics(probe, 30ms);
  EXPECT_DOUBLE_EQ(m.cpu_percent, 50.0);
  EXPECT_DOUBLE_EQ(m.memory_percent, 37.5);
  EXPECT_EQ(m.load_avg_1, 1.5);
  EXPECT_EQ(m.load_avg_5, 0.75);
  EXPECT_EQ(m.load_avg_15, 0.25);
  EXPECT_EQ(m.uptime, 86'400u);
  // The two samples span the whole interval.
  ASSERT_EQ(probe.sampled_at.size(), 2u);
  EXPECT_GE(probe.sampled_at[1] - probe.sampled_at[0], 30ms);
}

TEST(SampleMetrics, FiguresTheSystemDoesNotGiveAreZero) {
  const struct {
    const char* name;
    std::vector<Result<std::vector<CpuTimes>>> samples;
    Result<MemoryInfo> mem;
    double cpu;
  } cases[] = {
      {"no processors", {std::vector<CpuTimes>{}, std::vector<CpuTimes>{}}, MemoryInfo{0, 0}, 0},
      {"unreadable counters", {Error("x"), Error("x")}, Error("x"), 0},
      // A processor that went offline between the samples is left out.
      {"processor gone",
       {std::vector<CpuTimes>{{0, 100}, {0, 100}}, std::vector<CpuTimes>{{100, 200}}},
       MemoryInfo{0, 5},
       100},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.samples.assign(c.samples.begin(), c.samples.end());
    probe.mem = c.mem;
    probe.load = Error("x");
    probe.up = Error("x");
    const auto m = sample_metrics(probe, 1ms);
    EXPECT_EQ(m.cpu_percent, c.cpu) << c.name;
    EXPECT_EQ(m.memory_percent, 0.0) << c.name;
    EXPECT_EQ(m.load_avg_1 + m.load_avg_5 + m.load_avg_15, 0.0) << c.name;
    EXPECT_EQ(m.uptime, 0u) << c.name;
  }
}

TEST(SampleMetrics, TheRealSystemGivesFiguresInRange) {
  auto probe = make_system_probe();
  const auto m = sample_metrics(*probe);
  EXPECT_GE(m.cpu_percent, 0.0);
  EXPECT_LE(m.cpu_percent, 100.0);
  EXPECT_GT(m.memory_percent, 0.0);
  EXPECT_LE(m.memory_percent, 100.0);
  EXPECT_GT(m.uptime, 0u);
}

}  // namespace
}  // namespace zv
