#include "machine/machine_use.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/dbus.h"

namespace zv {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute is one short line; anything longer is not a value we know.
constexpr std::size_t kMaxAttributeBytes = 256;
// More supplies than any machine has: a folder with more entries is not read further.
constexpr std::size_t kMaxSupplies = 256;

// The attribute's text without its trailing white space; nullopt when it cannot be read.
// O_NONBLOCK: a FIFO in place of an attribute must not hold the caller.
std::optional<std::string> read_attribute(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buffer[kMaxAttributeBytes];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// "online" is 0 (offline), 1 (online) or 2 (online, programmable).
bool is_online(const std::optional<std::string>& online) {
  return online && !online->empty() && *online != "0" &&
         online->find_first_not_of("0123456789") == std::string::npos;
}

// Mains, or USB: "USB", or one of the USB_* types older kernels report.
bool is_external_supply(std::string_view type) {
  return type == "Mains" || type.starts_with("USB");
}

// A figure of milliseconds that fits the duration type; larger ones are no answer.
std::optional<std::chrono::milliseconds> to_duration(std::uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<Rep>(ms));
}

std::optional<bool> upower_on_battery(const std::string& address,
                                      std::chrono::milliseconds timeout) {
  const DbusBus bus(address, timeout);
  return bus.bool_property("org.freedesktop.UPower", "/org/freedesktop/UPower",
                           "org.freedesktop.UPower", "OnBattery");
}

std::optional<std::chrono::milliseconds> mutter_idle_time(const std::string& address,
                                                          std::chrono::milliseconds timeout) {
  const DbusBus bus(address, timeout);
  auto ms = bus.call_for_uint64("org.gnome.Mutter.IdleMonitor",
                                "/org/gnome/Mutter/IdleMonitor/Core",
                                "org.gnome.Mutter.IdleMonitor", "GetIdletime");
  if (!ms) return std::nullopt;
  return to_duration(*ms);
}

std::optional<std::uint64_t> monotonic_now_us() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000u;
}

std::optional<std::chrono::milliseconds> logind_idle_time(const std::string& address,
                                                          std::chrono::milliseconds timeout) {
  const DbusBus bus(address, timeout);
  constexpr const char* kName = "org.freedesktop.login1";
  constexpr const char* kPath = "/org/freedesktop/login1";
  constexpr const char* kManager = "org.freedesktop.login1.Manager";
  auto hint = bus.bool_property(kName, kPath, kManager, "IdleHint");
  if (!hint) return std::nullopt;
  if (!*hint) return std::chrono::milliseconds(0);
  auto since_us = bus.uint64_property(kName, kPath, kManager, "IdleSinceHintMonotonic");
  if (!since_us) return std::nullopt;
  if (*since_us == 0) return std::nullopt;  // idle, but logind cannot say since when
  const auto now_us = monotonic_now_us();
  if (!now_us) return std::nullopt;
  // A time after now (the hint was set between our clock read and logind's, or is wrong) is
  // idle since now, not a negative or wrapped figure.
  if (*since_us >= *now_us) return std::chrono::milliseconds(0);
  return to_duration((*now_us - *since_us) / 1000u);
}

}  // namespace

std::optional<bool> on_battery_from_power_supply(const std::filesystem::path& dir) {
  std::error_code ec;
  bool discharging = false;
  bool supply_online = false;
  std::size_t seen = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxSupplies) break;
    // Entries are the kernel's links to the devices; an entry whose type cannot be read is
    // nothing we can count.
    const fs::path entry = it->path();
    const auto type = read_attribute(entry / "type");
    if (!type) continue;
    if (*type == "Battery") {
      // A peripheral's battery (a mouse, a headset) says nothing about the machine's power.
      if (read_attribute(entry / "scope") == "Device") continue;
      if (read_attribute(entry / "status") == "Discharging") discharging = true;
    } else if (is_external_supply(*type)) {
      if (is_online(read_attribute(entry / "online"))) supply_online = true;
    }
  }
  if (ec) return std::nullopt;
  return discharging && !supply_online;
}

std::optional<bool> on_battery(const MachineUseOptions& options) {
  if (auto address = system_bus_address(options.system_bus_address)) {
    if (auto answer = upower_on_battery(*address, options.dbus_timeout)) return answer;
  }
  return on_battery_from_power_supply(options.power_supply_dir);
}

std::optional<std::chrono::milliseconds> user_idle_time(const MachineUseOptions& options) {
  if (auto address = session_bus_address(options.session_bus_address)) {
    if (auto idle = mutter_idle_time(*address, options.dbus_timeout)) return idle;
  }
  if (auto address = system_bus_address(options.system_bus_address)) {
    if (auto idle = logind_idle_time(*address, options.dbus_timeout)) return idle;
  }
  return std::nullopt;
}

}  // namespace zv
