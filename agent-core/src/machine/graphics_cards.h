#pragma once

// The machine's graphics cards of every vendor: AMD and Intel cards from the kernel's DRM
// devices under /sys, named from the PCI id database, and NVIDIA cards from "nvidia-smi" (the
// only source that knows what CUDA will use; a card the driver does not serve is left out, as
// the engine cannot use it either).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct GraphicsCard {
  std::string vendor;    // "AMD", "Intel" or "NVIDIA"
  std::string name;      // "AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M", "AMD GPU 0x744c"
  std::string pci_slot;  // "0000:03:00.0"; "" when the source does not tell
  std::string driver;    // "amdgpu", "i915", "xe", "nvidia"; "" when unknown
  // A processor's graphics that shares system memory: never counted as graphics memory.
  bool integrated = false;
  double memory_gb = 0;  // its own memory in GB of 1024 MiB, one decimal; 0 when unknown
  std::optional<double> free_memory_gb;  // one decimal, when the source tells
  std::optional<double> temperature_c;   // when the source tells
};

// Where the cards are read from; tests lay out trees of their own.
struct GraphicsSources {
  std::filesystem::path sys_root = "/sys";
  // The PCI id databases, the first one present is read (Debian's pci.ids, then hwdata's).
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids",
                                                "/usr/share/hwdata/pci.ids"};
};

// The AMD and Intel cards among the DRM devices ("card<N>" under <sys_root>/class/drm), in the
// order of their PCI slots. Other vendors' display devices (virtual and server display
// adapters) and NVIDIA cards are not listed. A file that is missing, empty, huge or not a
// number leaves only its own figure out.
std::vector<GraphicsCard> drm_graphics_cards(const GraphicsSources& sources);

// The cards "nvidia-smi --query-gpu=pci.bus_id,name,memory.total,memory.free,temperature.gpu
// --format=csv,noheader,nounits" lists, one a line; a line without a name is skipped, a figure
// that does not read is left out.
std::vector<GraphicsCard> nvidia_graphics_cards(std::string_view output);
// The arguments of that query.
std::vector<std::string> nvidia_card_query();

// The name the PCI id database gives `vendor`:`device` ("AMD Radeon RX 7900 XT/7900 XTX/..."),
// from the text of a pci.ids file; "AMD GPU 0x744c" when it has none.
std::string pci_card_name(std::string_view pci_ids, std::uint16_t vendor, std::uint16_t device);

// The card the registration names: the first that is not integrated, NVIDIA cards first (they
// are what the engine uses when they are there); nullopt when there is none.
const GraphicsCard* registration_card(const std::vector<GraphicsCard>& cards);

}  // namespace zv
