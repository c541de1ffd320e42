#include "desktop/commands/answers.h"

#include <gtest/gtest.h>

namespace zv::desktop {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(Answers, HardwareAndMetricsHaveTheWindowsShape) {
  HardwareSpecs specs;
  specs.cpu = "Test CPU (4 cores)";
  specs.memory = 7.8;
  specs.gpu = "NVIDIA X";
  specs.gpu_memory = 8.0;
  EXPECT_EQ(hardware_answer(specs).dump(),
            R"j({"cards":[],"cpu":"Test CPU (4 cores)","gpu":"NVIDIA X","gpuMemory":8.0,)j"
            R"j("memory":7.8})j");
  // Every card, with the figures its source did not tell as null.
  GraphicsCard amd;
  amd.vendor = "AMD";
  amd.name = "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M";
  amd.pci_slot = "0000:03:00.0";
  amd.driver = "amdgpu";
  amd.memory_gb = 24.0;
  amd.free_memory_gb = 23.0;
  amd.temperature_c = 45.0;
  GraphicsCard igpu;
  igpu.vendor = "Intel";
  igpu.name = "Intel Iris Xe Graphics";
  igpu.integrated = true;
  specs.cards = {amd, igpu};
  EXPECT_EQ(hardware_answer(specs)["cards"], json::parse(R"([
      {"vendor": "AMD", "name": "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M",
       "pciSlot": "0000:03:00.0", "driver": "amdgpu", "integrated": false, "memoryGb": 24.0,
       "freeMemoryGb": 23.0, "temperatureC": 45.0},
      {"vendor": "Intel", "name": "Intel Iris Xe Graphics", "pciSlot": "", "driver": "",
       "integrated": true, "memoryGb": 0.0, "freeMemoryGb": null, "temperatureC": null}])"));

  SystemMetrics m;
  m.cpu_percent = 12.345;
  m.memory_percent = 50.06;
  // Used memory comes from the rounded total: 7.8 × 50.06 % = 3.905 gives 3.9.
  EXPECT_EQ(system_metrics_answer(m, specs, 6).dump(),
            R"({"cpuCores":6,"cpuPercent":12.3,"memoryPercent":50.1,"memoryTotalGb":7.8,)"
            R"("memoryUsedGb":3.9})");
  // A processor count the system cannot tell counts as one.
  EXPECT_EQ(system_metrics_answer(m, specs, 0)["cpuCores"], 1);
}

// The onboarding check tells installed from running; the dashboard knows only running or not.
TEST(Answers, EngineStateForEachKind) {
  using Kind = OllamaState::Kind;
  const struct {
    Kind kind;
    const char* check;
    const char* dashboard;
  } cases[] = {
      {Kind::kNotInstalled, R"({"installed":false,"models":[],"running":false})",
       R"({"installed":false,"models":[],"running":false})"},
      {Kind::kInstalled, R"({"installed":true,"models":[],"running":false})",
       R"({"installed":false,"models":[],"running":false})"},
      // Running: the check lists the names with size 0, whatever the server said of sizes.
      {Kind::kRunning,
       R"({"installed":true,"models":[{"name":"a:1b","size":0},{"name":"b:2b","size":0}],)"
       R"("running":true})",
       R"({"installed":true,"models":[{"name":"a:1b","size":0,"sizeHuman":"—"},)"
       R"({"name":"b:2b","size":0,"sizeHuman":"—"}],"running":true})"},
  };
  for (const auto& c : cases) {
    const OllamaState state{c.kind, {"a:1b", "b:2b"}};
    EXPECT_EQ(check_ollama_answer(state).dump(), c.check);
    // A failed list falls back to the status's names.
    EXPECT_EQ(dashboard_ollama_answer(state, Error("list_models non-2xx")).dump(), c.dashboard);
  }
}

TEST(Answers, ModelListsWithTheirSizes) {
  const OllamaState running{OllamaState::Kind::kRunning, {"a:1b"}};
  const std::vector<ModelInfo> listed = {
      {"x:7b", kGiB * 5 / 2, "2024-09-20T10:00:00Z"}, {"y:0", 0, ""}, {"z:3b", 2'000'000'000, ""}};
  EXPECT_EQ(dashboard_ollama_answer(running, listed).dump(),
            R"({"installed":true,"models":[)"
            R"({"name":"x:7b","size":2684354560,"sizeHuman":"2.5 GB"},)"
            R"({"name":"y:0","size":0,"sizeHuman":"—"},)"
            R"({"name":"z:3b","size":2000000000,"sizeHuman":"1.9 GB"}],"running":true})");
  EXPECT_EQ(models_list_answer(listed).dump(),
            R"([{"modified_at":"2024-09-20T10:00:00Z","name":"x:7b","size":2684354560},)"
            R"({"modified_at":"","name":"y:0","size":0},)"
            R"({"modified_at":"","name":"z:3b","size":2000000000}])");
  EXPECT_EQ(models_list_answer(Error("list_models parse failed")), json::array());
}

TEST(Answers, RecommendationAndOutcomes) {
  EXPECT_EQ(recommend_answer(recommend_model_for(8)).dump(),
            R"([{"name":"qwen2.5:3b","reason":"Best quality-to-size ratio, fits comfortably in 8 )"
            R"(GB systems","recommended":true,"size":"1.9 GB"}])");
  EXPECT_EQ(outcome_answer(Result<void>()).dump(), R"({"success":true})");
  // Only the outermost message reaches the page.
  EXPECT_EQ(outcome_answer(Error("pull returned non-2xx").caused_by("HTTP status 404")).dump(),
            R"({"error":"pull returned non-2xx","success":false})");
}

}  // namespace
}  // namespace zv::desktop
