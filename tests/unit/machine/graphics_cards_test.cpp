// Graphics cards of every vendor, read from sysfs trees laid out as on real machines and from
// "nvidia-smi" answers: each card found once, named, its own memory counted and a processor's
// shared graphics never counted; odd files cost only their own card's figure.

#include "machine/graphics_cards.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "machine/system_info.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

// A slice of the PCI id database as Debian ships it.
const char* const kPciIds =
    "# pci.ids excerpt\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t164e  Raphael\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]\n"
    "\t\t1da2 e471  NITRO+ RX 7900 XTX Vapor-X\n"
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "8086  Intel Corporation\n"
    "\t56a0  DG2 [Arc A770]\n"
    "\ta7a0  Raptor Lake-P [Iris Xe Graphics]\n";

// A machine's /sys under a folder of its own.
class SysTree {
 public:
  SysTree() { fs::create_directories(root() / "class" / "drm"); }
  [[nodiscard]] fs::path root() const { return dir_.path() / "sys"; }

  // A PCI display device at `slot` with its DRM card entry `card`, as the kernel links them;
  // `files` are written under the PCI device (relative paths), `card_files` under the card.
  void card(const std::string& card, const std::string& slot, const std::string& pci_id,
            const std::string& pci_class, const std::string& driver,
            const std::map<std::string, std::string>& files = {},
            const std::map<std::string, std::string>& card_files = {}) {
    const fs::path device = root() / "devices" / "pci0000:00" / slot;
    write(device / "uevent",
          "DRIVER=" + driver + "\nPCI_CLASS=" + pci_class + "\nPCI_ID=" + pci_id +
              "\nPCI_SUBSYS_ID=1DA2:E471\nPCI_SLOT_NAME=" + slot + "\nMODALIAS=pci:v0000\n");
    for (const auto& [name, text] : files) write(device / name, text);
    const fs::path drm = device / "drm" / card;
    fs::create_directories(drm);
    fs::create_symlink("../..", drm / "device");
    for (const auto& [name, text] : card_files) write(drm / name, text);
    fs::create_symlink("../../devices/pci0000:00/" + slot + "/drm/" + card,
                       root() / "class" / "drm" / card);
    // The connector and render node entries beside it are not cards.
    fs::create_directories(drm / (card + "-DP-1"));
    fs::create_symlink("../../devices/pci0000:00/" + slot + "/drm/" + card + "/" + card + "-DP-1",
                       root() / "class" / "drm" / (card + "-DP-1"));
  }
  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  [[nodiscard]] GraphicsSources sources() const {
    GraphicsSources s;
    s.sys_root = root();
    s.pci_ids = {dir_.path() / "no-such-pci.ids", dir_.path() / "pci.ids"};
    write(dir_.path() / "pci.ids", kPciIds);
    return s;
  }

 private:
  testing::TempDir dir_{"zv-sysfs"};
};

constexpr const char* kGiB = "1073741824";

struct Want {
  std::string vendor, name, slot, driver;
  bool integrated;
  double memory_gb;
  std::optional<double> free_gb;
  std::optional<double> temperature;
};

void expect_cards(const std::vector<GraphicsCard>& got, const std::vector<Want>& want,
                  const char* machine) {
  ASSERT_EQ(got.size(), want.size()) << machine;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(std::string(machine) + ", card " + std::to_string(i));
    EXPECT_EQ(got[i].vendor, want[i].vendor);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].pci_slot, want[i].slot);
    EXPECT_EQ(got[i].driver, want[i].driver);
    EXPECT_EQ(got[i].integrated, want[i].integrated);
    EXPECT_DOUBLE_EQ(got[i].memory_gb, want[i].memory_gb);
    EXPECT_EQ(got[i].free_memory_gb, want[i].free_gb);
    EXPECT_EQ(got[i].temperature_c, want[i].temperature);
  }
}

TEST(GraphicsCards, EveryVendorsLayoutIsReadAsTheMachineHasIt) {
  {  // A desktop with a Radeon RX 7900 XTX, and a virtual display adapter (not a GPU).
    SysTree t;
    t.card("card1", "0000:03:00.0", "1002:744C", "30000", "amdgpu",
           {{"mem_info_vram_total", "25753026560\n"},
            {"mem_info_vram_used", std::string(kGiB) + "\n"},
            {"hwmon/hwmon2/temp1_input", "45000\n"}});
    t.card("card0", "0000:00:01.0", "1234:1111", "30000", "bochs-drm");
    expect_cards(drm_graphics_cards(t.sources()),
                 {{"AMD", "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M", "0000:03:00.0", "amdgpu",
                   false, 24.0, 23.0, 45.0}},
                 "RX 7900 XTX");
  }
  {  // Two Instinct MI210 (display controllers, class 0380) beside a Ryzen's graphics.
    SysTree t;
    for (const char* slot : {"0000:c3:00.0", "0000:43:00.0"}) {
      t.card(slot[5] == 'c' ? "card2" : "card1", slot, "1002:740F", "38000", "amdgpu",
             {{"mem_info_vram_total", "68702699520"}, {"mem_info_vram_used", "0"}});
    }
    t.card("card0", "0000:0e:00.0", "1002:164E", "30000", "amdgpu",
           {{"mem_info_vram_total", "536870912"}, {"mem_info_vram_used", "100000000"}});
    // The chip's audio function is no display device.
    t.card("card9", "0000:0e:00.1", "1002:1640", "40300", "snd_hda_intel");
    const auto cards = drm_graphics_cards(t.sources());
    expect_cards(
        cards,
        {{"AMD", "AMD Raphael", "0000:0e:00.0", "amdgpu", true, 0.0, std::nullopt, std::nullopt},
         {"AMD", "AMD GPU 0x740f", "0000:43:00.0", "amdgpu", false, 64.0, 64.0, std::nullopt},
         {"AMD", "AMD GPU 0x740f", "0000:c3:00.0", "amdgpu", false, 64.0, 64.0, std::nullopt}},
        "two MI210");
    ASSERT_NE(registration_card(cards), nullptr);
    EXPECT_EQ(registration_card(cards)->pci_slot, "0000:43:00.0");
  }
  {  // An Intel Arc A770 with its local memory, beside the processor's graphics.
    SysTree t;
    t.card("card1", "0000:03:00.0", "8086:56A0", "30000", "i915", {},
           {{"lmem_total_bytes", "17179869184"}, {"lmem_avail_bytes", "16106127360"}});
    t.card("card0", "0000:00:02.0", "8086:A7A0", "30000", "i915");
    expect_cards(
        drm_graphics_cards(t.sources()),
        {{"Intel", "Intel Iris Xe Graphics", "0000:00:02.0", "i915", true, 0.0, std::nullopt,
          std::nullopt},
         {"Intel", "Intel Arc A770", "0000:03:00.0", "i915", false, 16.0, 15.0, std::nullopt}},
        "Arc A770");
  }
  {  // The same card under the xe driver, which tells its memory per tile.
    SysTree t;
    t.card("card0", "0000:03:00.0", "8086:56A0", "30000", "xe",
           {{"tile0/vram0/physical_vram_size_bytes", "17179869184"}});
    expect_cards(drm_graphics_cards(t.sources()),
                 {{"Intel", "Intel Arc A770", "0000:03:00.0", "xe", false, 16.0, std::nullopt,
                   std::nullopt}},
                 "Arc A770 on xe");
  }
  {  // A laptop with the processor's graphics only: no card to register.
    SysTree t;
    t.card("card0", "0000:00:02.0", "8086:A7A0", "30000", "i915");
    const auto cards = drm_graphics_cards(t.sources());
    expect_cards(cards,
                 {{"Intel", "Intel Iris Xe Graphics", "0000:00:02.0", "i915", true, 0.0,
                   std::nullopt, std::nullopt}},
                 "laptop");
    EXPECT_EQ(registration_card(cards), nullptr);
  }
  {  // NVIDIA beside an AMD processor's graphics: the NVIDIA card is nvidia-smi's to tell.
    SysTree t;
    t.card("card1", "0000:01:00.0", "10DE:2684", "30000", "nvidia");
    t.card("card0", "0000:12:00.0", "1002:1681", "30000", "amdgpu",
           {{"mem_info_vram_total", "2147483648"}});
    expect_cards(drm_graphics_cards(t.sources()),
                 {{"AMD", "AMD GPU 0x1681", "0000:12:00.0", "amdgpu", true, 0.0, std::nullopt,
                   std::nullopt}},
                 "NVIDIA and an AMD iGPU");
  }
}

// Files that are empty, huge, not numbers or links that loop change only their own card.
TEST(GraphicsCards, OddFilesChangeNothingButTheirOwnCard) {
  SysTree t;
  t.card("card0", "0000:03:00.0", "1002:744C", "30000", "amdgpu",
         {{"mem_info_vram_total", "25753026560"}, {"mem_info_vram_used", "0"}});
  const struct {
    const char* slot;
    std::map<std::string, std::string> files;
  } odd[] = {
      {"0000:04:00.0", {{"mem_info_vram_total", ""}}},
      {"0000:05:00.0", {{"mem_info_vram_total", std::string(100000, '7')}}},
      {"0000:06:00.0", {{"mem_info_vram_total", "lots\n"}, {"hwmon/hwmon0/temp1_input", "hot"}}},
      {"0000:07:00.0", {{"mem_info_vram_total", "99999999999999999999999999"}}},
  };
  int n = 1;
  for (const auto& o : odd) {
    t.card("card" + std::to_string(n++), o.slot, "1002:744C", "30000", "amdgpu", o.files);
  }
  // A card whose files are links that loop, and one whose uevent is not one.
  t.card("card8", "0000:08:00.0", "1002:744C", "30000", "amdgpu");
  const fs::path looping = t.root() / "devices" / "pci0000:00" / "0000:08:00.0";
  fs::create_symlink(looping / "b", looping / "mem_info_vram_total");
  fs::create_symlink(looping / "mem_info_vram_total", looping / "b");
  t.card("card9", "0000:09:00.0", "1002:744C", "30000", "amdgpu");
  t.write(t.root() / "devices" / "pci0000:00" / "0000:09:00.0" / "uevent", std::string(9000, 'x'));

  const auto cards = drm_graphics_cards(t.sources());
  ASSERT_EQ(cards.size(), 6u);  // the unreadable uevent's card is not one
  EXPECT_DOUBLE_EQ(cards[0].memory_gb, 24.0);
  EXPECT_EQ(cards[0].free_memory_gb, std::optional<double>(24.0));
  for (std::size_t i = 1; i < cards.size(); ++i) {
    SCOPED_TRACE(cards[i].pci_slot);
    EXPECT_EQ(cards[i].name, "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M");
    EXPECT_FALSE(cards[i].integrated);
    EXPECT_DOUBLE_EQ(cards[i].memory_gb, 0.0);
    EXPECT_EQ(cards[i].temperature_c, std::nullopt);
  }
}

TEST(GraphicsCards, NvidiaSmiListsEveryCard) {
  const auto cards = nvidia_graphics_cards(
      "00000000:01:00.0, NVIDIA GeForce RTX 4090, 24564, 23000, 41\r\n"
      "00000000:41:00.0, NVIDIA A100-SXM4-80GB, 81920, [N/A], [N/A]\n"
      ", , 1, 1, 1\n"
      "garbage\n"
      "00000000:C1:00.0, Tesla T4, 15360");
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(cards[0].pci_slot, "0000:01:00.0");
  EXPECT_DOUBLE_EQ(cards[0].memory_gb, 24.0);
  EXPECT_EQ(cards[0].free_memory_gb, std::optional<double>(22.5));
  EXPECT_EQ(cards[0].temperature_c, std::optional<double>(41));
  EXPECT_EQ(cards[1].name, "NVIDIA A100-SXM4-80GB");
  EXPECT_DOUBLE_EQ(cards[1].memory_gb, 80.0);
  EXPECT_EQ(cards[1].free_memory_gb, std::nullopt);
  EXPECT_EQ(cards[2].pci_slot, "0000:c1:00.0");
  for (const auto& c : cards) {
    EXPECT_EQ(c.vendor, "NVIDIA");
    EXPECT_FALSE(c.integrated);
  }
}

// The registration, the card list and the wizard's free memory agree on one machine: an NVIDIA
// card is the registration's whenever the tool reports one; without it, the first AMD or Intel
// card of its own; a processor's graphics never.
TEST(GraphicsCards, TheRegistrationNamesTheFirstCardOfItsOwn) {
  class Probe final : public SystemProbe {
   public:
    std::string cpu_brand() override { return "CPU"; }
    unsigned logical_cpus() override { return 8; }
    unsigned cpus_online() override { return 8; }
    Result<std::vector<CpuTimes>> cpu_times() override { return Error("none"); }
    Result<MemoryInfo> memory() override { return MemoryInfo{32ull << 30, 0}; }
    Result<LoadAverages> load_averages() override { return Error("none"); }
    Result<std::uint64_t> uptime_seconds() override { return Error("none"); }
    std::optional<std::string> host_name() override { return "h"; }
  } probe;
  const auto runner = [](bool nvidia) -> ProgramRunner {
    return [nvidia](const std::string&, const std::vector<std::string>& args) {
      if (!nvidia) return Result<ProcessOutput>(Error("no nvidia-smi"));
      ProcessOutput out;
      out.exit_code = 0;
      if (args.front() == "--query-gpu=name,memory.total") {
        out.stdout_text = "NVIDIA GeForce RTX 4090, 24564\n";
      } else if (args.front() == "--query-gpu=memory.free") {
        out.stdout_text = "20480\n";
      } else {
        out.stdout_text = "00000000:01:00.0, NVIDIA GeForce RTX 4090, 24564, 20480, 41\n";
      }
      return Result<ProcessOutput>(out);
    };
  };
  SysTree t;
  t.card("card0", "0000:00:02.0", "8086:A7A0", "30000", "i915");
  {
    const auto specs = detect_hardware(probe, runner(false), t.sources());
    EXPECT_EQ(specs.gpu, "None");
    EXPECT_EQ(specs.gpu_memory, 0.0);
    ASSERT_EQ(specs.cards.size(), 1u);
    EXPECT_TRUE(specs.cards[0].integrated);
    EXPECT_EQ(gpu_free_memory_gb(runner(false), t.sources()), 0u);
  }
  t.card("card1", "0000:03:00.0", "1002:744C", "30000", "amdgpu",
         {{"mem_info_vram_total", "25753026560"}, {"mem_info_vram_used", "2147483648"}});
  {
    const auto specs = detect_hardware(probe, runner(false), t.sources());
    EXPECT_EQ(specs.gpu, "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M");
    EXPECT_EQ(specs.gpu_memory, 24.0);
    EXPECT_EQ(specs.cards.size(), 2u);
    EXPECT_EQ(gpu_free_memory_gb(runner(false), t.sources()), 22u);  // 21.98 GB
  }
  {
    const auto specs = detect_hardware(probe, runner(true), t.sources());
    EXPECT_EQ(specs.gpu, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(specs.gpu_memory, 24.0);
    ASSERT_EQ(specs.cards.size(), 3u);
    EXPECT_EQ(specs.cards[0].vendor, "NVIDIA");
    EXPECT_EQ(specs.cards[1].vendor, "Intel");
    EXPECT_EQ(specs.cards[2].vendor, "AMD");
    EXPECT_EQ(gpu_free_memory_gb(runner(true), t.sources()), 20u);
  }
}

// The work gate's heat limit reads the hottest card of any vendor.
TEST(GraphicsCards, TheHottestCardOfAnyVendorIsTheTemperature) {
  SysTree t;
  t.card("card0", "0000:03:00.0", "1002:744C", "30000", "amdgpu",
         {{"mem_info_vram_total", "25753026560"}, {"hwmon/hwmon3/temp1_input", "71000"}});
  const auto nvidia_at = [](const char* celsius) -> ProgramRunner {
    return [celsius](const std::string&, const std::vector<std::string>&) {
      ProcessOutput out;
      out.exit_code = 0;
      out.stdout_text = celsius;
      return Result<ProcessOutput>(out);
    };
  };
  const ProgramRunner none = [](const std::string&, const std::vector<std::string>&) {
    return Result<ProcessOutput>(Error("no nvidia-smi"));
  };
  EXPECT_EQ(gpu_temperature(none, t.sources()), std::optional<double>(71.0));
  EXPECT_EQ(gpu_temperature(nvidia_at("64\n"), t.sources()), std::optional<double>(71.0));
  EXPECT_EQ(gpu_temperature(nvidia_at("80\n"), t.sources()), std::optional<double>(80.0));
  GraphicsSources empty;
  empty.sys_root = "/nonexistent/sys";
  EXPECT_EQ(gpu_temperature(none, empty), std::nullopt);
}

TEST(GraphicsCards, NamesComeFromThePciIdsOrTheIds) {
  const struct {
    std::uint16_t vendor, device;
    const char* name;
  } cases[] = {
      {0x1002, 0x744c, "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M"},
      {0x1002, 0x164e, "AMD Raphael"},
      {0x8086, 0x56a0, "Intel Arc A770"},
      {0x1002, 0x740f, "AMD GPU 0x740f"},
      {0x10de, 0x1e1e, "NVIDIA GPU 0x1e1e"},
      {0x8086, 0x2684, "Intel GPU 0x2684"},  // another vendor's device id
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pci_card_name(kPciIds, c.vendor, c.device), c.name) << c.name;
  }
  EXPECT_EQ(pci_card_name("", 0x1002, 0x744c), "AMD GPU 0x744c");
}

}  // namespace
}  // namespace zv
