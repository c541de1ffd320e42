#include "machine/graphics_cards.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include "platform/text.h"

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kAmd = 0x1002;
constexpr std::uint16_t kIntel = 0x8086;
constexpr std::uint16_t kNvidia = 0x10de;
constexpr double kBytesPerGb = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiBPerGb = 1024.0;
// No card has a million GB of memory: a larger figure is garbage, not a reading.
constexpr double kImplausibleGb = 1e6;
// The short files read here hold a line; a longer one is not what it should be.
constexpr std::size_t kMaxSysfsFile = 4096;
// An AMD device with less of its own memory than this is a processor's graphics with its
// carve-out of system memory (512 MiB to 2 GiB by default); no discrete card that small runs
// a model anyway. A larger carve-out (set in the firmware) is memory the system gave up for
// the graphics, and counts as such.
constexpr std::uint64_t kAmdIntegratedBelow = std::uint64_t{4} << 30;
// Intel's integrated graphics always sit at this slot; its discrete cards never do.
constexpr std::string_view kIntelIntegratedSlot = "0000:00:02.0";

// The start of a small file, or nullopt when it cannot be read or is longer than a line.
std::optional<std::string> read_small(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxSysfsFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto n = static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount()));
  if (n > kMaxSysfsFile) return std::nullopt;
  text.resize(n);
  return text;
}

std::optional<std::uint64_t> read_count(const fs::path& path) {
  const auto text = read_small(path);
  if (!text) return std::nullopt;
  const std::string_view digits = trim_space(*text);
  std::uint64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  text = trim_space(text);
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> plausible_gb(double gb) {
  if (gb < 0 || gb >= kImplausibleGb) return std::nullopt;
  return round1(gb);
}

std::optional<std::uint16_t> hex16(std::string_view text) {
  std::uint16_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The value of `key=` in a uevent file's lines.
std::string_view uevent_value(std::string_view uevent, std::string_view key) {
  while (!uevent.empty()) {
    const auto lf = uevent.find('\n');
    const std::string_view line = uevent.substr(0, lf);
    uevent.remove_prefix(lf == std::string_view::npos ? uevent.size() : lf + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

std::string vendor_word(std::uint16_t vendor) {
  switch (vendor) {
    case kAmd:
      return "AMD";
    case kIntel:
      return "Intel";
    case kNvidia:
      return "NVIDIA";
    default:
      return "";
  }
}

// The hottest of the device's hwmon temperature sensors in °C, when one reads plausibly.
std::optional<double> hwmon_temperature(const fs::path& device) {
  std::error_code ec;
  std::optional<double> hottest;
  for (fs::directory_iterator it(device / "hwmon", ec), end; !ec && it != end; it.increment(ec)) {
    const auto millidegrees = read_count(it->path() / "temp1_input");
    if (!millidegrees) continue;
    const double c = static_cast<double>(*millidegrees) / 1000.0;
    if (c > 200) continue;
    if (!hottest || c > *hottest) hottest = c;
  }
  return hottest;
}

std::optional<std::string> first_pci_ids(const GraphicsSources& sources) {
  for (const auto& path : sources.pci_ids) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  }
  return std::nullopt;
}

// One DRM card, or nullopt when it is not an AMD or Intel display device.
std::optional<GraphicsCard> drm_card(const fs::path& card, const std::string* pci_ids) {
  const fs::path device = card / "device";
  const auto uevent = read_small(device / "uevent");
  if (!uevent) return std::nullopt;
  const std::string_view id = uevent_value(*uevent, "PCI_ID");
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto vendor = hex16(id.substr(0, colon));
  const auto device_id = hex16(id.substr(colon + 1));
  if (!vendor || !device_id || (*vendor != kAmd && *vendor != kIntel)) return std::nullopt;
  // Display controllers only (class 03): not an audio or crypto function of the same chip.
  const std::string_view pci_class = uevent_value(*uevent, "PCI_CLASS");
  if (pci_class.size() < 5 || pci_class.size() > 6 ||
      pci_class.substr(0, pci_class.size() - 4) != "3") {
    return std::nullopt;
  }

  GraphicsCard c;
  c.vendor = vendor_word(*vendor);
  c.pci_slot = std::string(uevent_value(*uevent, "PCI_SLOT_NAME"));
  c.driver = std::string(uevent_value(*uevent, "DRIVER"));
  c.name = pci_ids != nullptr ? pci_card_name(*pci_ids, *vendor, *device_id)
                              : pci_card_name({}, *vendor, *device_id);
  std::optional<std::uint64_t> own;
  std::optional<std::uint64_t> used;
  if (*vendor == kAmd) {
    own = read_count(device / "mem_info_vram_total");
    used = read_count(device / "mem_info_vram_used");
    c.integrated = own && *own < kAmdIntegratedBelow;
  } else {
    own = read_count(device / "tile0" / "vram0" / "physical_vram_size_bytes");
    if (!own) own = read_count(card / "lmem_total_bytes");
    if (const auto avail = read_count(card / "lmem_avail_bytes"); avail && own && *avail <= *own) {
      used = *own - *avail;
    }
    c.integrated = c.pci_slot == kIntelIntegratedSlot || (c.pci_slot.empty() && !own);
  }
  if (!c.integrated && own) {
    if (auto gb = plausible_gb(static_cast<double>(*own) / kBytesPerGb)) c.memory_gb = *gb;
    if (used && *used <= *own) {
      c.free_memory_gb = plausible_gb(static_cast<double>(*own - *used) / kBytesPerGb);
    }
  }
  c.temperature_c = hwmon_temperature(device);
  return c;
}

}  // namespace

std::string pci_card_name(std::string_view pci_ids, std::uint16_t vendor, std::uint16_t device) {
  char vendor_hex[5];
  char device_hex[5];
  std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor);
  std::snprintf(device_hex, sizeof device_hex, "%04x", device);
  const std::string word = vendor_word(vendor);
  const std::string fallback =
      (word.empty() ? std::string("GPU") : word + " GPU") + " 0x" + device_hex;
  bool in_vendor = false;
  while (!pci_ids.empty()) {
    const auto lf = pci_ids.find('\n');
    const std::string_view line = pci_ids.substr(0, lf);
    pci_ids.remove_prefix(lf == std::string_view::npos ? pci_ids.size() : lf + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      if (in_vendor) break;  // past the vendor's devices
      in_vendor = line.size() > 6 && line.substr(0, 4) == vendor_hex && line.substr(4, 2) == "  ";
      continue;
    }
    if (!in_vendor || line.size() < 8 || line[1] == '\t') continue;  // a subsystem line
    if (line.substr(1, 4) != device_hex || line.substr(5, 2) != "  ") continue;
    std::string_view name = trim_space(line.substr(7));
    // "Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]": the marketing name in brackets.
    if (const auto open = name.rfind('['); open != std::string_view::npos && name.back() == ']') {
      name = name.substr(open + 1, name.size() - open - 2);
    }
    const std::string text = utf8_lossy(name);
    if (text.empty()) break;
    if (word.empty() || text.rfind(word, 0) == 0) return text;
    return word + " " + text;
  }
  return fallback;
}

std::vector<GraphicsCard> drm_graphics_cards(const GraphicsSources& sources) {
  const auto ids = first_pci_ids(sources);
  std::vector<GraphicsCard> cards;
  std::error_code ec;
  for (fs::directory_iterator it(sources.sys_root / "class" / "drm", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // "card0", not "card0-DP-1" (a connector) nor "renderD128".
    if (entry.size() <= 4 || entry.rfind("card", 0) != 0 ||
        entry.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    auto card = drm_card(it->path(), ids ? &*ids : nullptr);
    if (!card) continue;
    // One device may show up under more than one card entry.
    const bool seen = !card->pci_slot.empty() &&
                      std::any_of(cards.begin(), cards.end(), [&](const GraphicsCard& c) {
                        return c.pci_slot == card->pci_slot;
                      });
    if (!seen) cards.push_back(std::move(*card));
  }
  std::sort(cards.begin(), cards.end(),
            [](const GraphicsCard& a, const GraphicsCard& b) { return a.pci_slot < b.pci_slot; });
  return cards;
}

std::vector<std::string> nvidia_card_query() {
  return {"--query-gpu=pci.bus_id,name,memory.total,memory.free,temperature.gpu",
          "--format=csv,noheader,nounits"};
}

std::vector<GraphicsCard> nvidia_graphics_cards(std::string_view output) {
  std::vector<GraphicsCard> cards;
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> pieces = split_commas(line);
    if (pieces.size() < 2 || pieces[1].empty()) continue;
    GraphicsCard c;
    c.vendor = "NVIDIA";
    c.driver = "nvidia";
    // "00000000:01:00.0": the domain has eight digits here, four under /sys.
    std::string slot(pieces[0]);
    for (auto& ch : slot) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (slot.size() == 16 && slot.rfind("0000", 0) == 0) slot.erase(0, 4);
    c.pci_slot = std::move(slot);
    c.name = std::string(pieces[1]);
    const auto figure = [&](std::size_t i) {
      return i < pieces.size() ? parse_number(pieces[i]) : std::nullopt;
    };
    if (const auto mib = figure(2)) {
      if (auto gb = plausible_gb(*mib / kMiBPerGb)) c.memory_gb = *gb;
    }
    if (const auto mib = figure(3)) c.free_memory_gb = plausible_gb(*mib / kMiBPerGb);
    if (const auto t = figure(4); t && *t >= -50 && *t <= 200) c.temperature_c = *t;
    cards.push_back(std::move(c));
  }
  return cards;
}

const GraphicsCard* registration_card(const std::vector<GraphicsCard>& cards) {
  for (const char* vendor : {"NVIDIA", ""}) {
    for (const auto& c : cards) {
      if (!c.integrated && (*vendor == '\0' || c.vendor == vendor)) return &c;
    }
  }
  return nullptr;
}

}  // namespace zv
