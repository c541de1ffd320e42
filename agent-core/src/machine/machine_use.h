#pragma once

// How the machine is being used right now: on battery or not, and how long its user has been
// idle. Blocking (D-Bus calls, file reads): call on the blocking pool. Every call ends within
// `dbus_timeout` per bus, connecting and authenticating included.
//
// Only the figures that the power and session services already publish are read: nothing here
// watches input devices.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zv {

struct MachineUseOptions {
  MachineUseOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  // D-Bus addresses. System bus: $DBUS_SYSTEM_BUS_ADDRESS, else
  // unix:path=/run/dbus/system_bus_socket. Session bus: $DBUS_SESSION_BUS_ADDRESS; when unset
  // there is none (a session bus is never launched). Only the unix, tcp and nonce-tcp
  // transports are used: an entry that would start a program to find a bus ("autolaunch:") is
  // left out.
  std::optional<std::string> system_bus_address;
  std::optional<std::string> session_bus_address;
  std::filesystem::path power_supply_dir = "/sys/class/power_supply";
  std::chrono::milliseconds dbus_timeout{2000};
};

// UPower's OnBattery (org.freedesktop.UPower, /org/freedesktop/UPower, system bus); when UPower
// does not answer, the power-supply folder. nullopt only when neither can tell.
std::optional<bool> on_battery(const MachineUseOptions& options = MachineUseOptions());

// The folder alone: on battery when a system battery (type Battery, scope not Device) is
// Discharging and no mains/USB supply is online; false when the folder shows no battery or a
// supply online; nullopt when the folder cannot be read.
std::optional<bool> on_battery_from_power_supply(const std::filesystem::path& dir);

// How long the user has been idle: GNOME's org.gnome.Mutter.IdleMonitor
// (/org/gnome/Mutter/IdleMonitor/Core, GetIdletime, milliseconds, session bus) first; else
// logind's Manager properties (org.freedesktop.login1, /org/freedesktop/login1, system bus):
// IdleHint false means active now (0), true means idle since IdleSinceHintMonotonic
// (CLOCK_MONOTONIC microseconds; a time in the future counts as idle since now, 0 as unknown).
// nullopt when no source answers.
std::optional<std::chrono::milliseconds> user_idle_time(
    const MachineUseOptions& options = MachineUseOptions());

}  // namespace zv
