#pragma once

// Reading what desktop and system services publish on D-Bus (power, idle time), without
// linking GLib: GIO is loaded the first time a bus is asked, and a machine without it has no
// bus here. Blocking: call on the blocking pool. Every call ends within its limit, connecting
// and authenticating included, and never starts a service that is not running.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime.h"

namespace zv {

// The system bus: `configured` when given, else $DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket. The session bus: `configured`, else $DBUS_SESSION_BUS_ADDRESS; without either there
// is none (a session bus is never launched). Only the unix, tcp and nonce-tcp transports are
// kept: an entry that would start a program to find a bus ("autolaunch:") is left out, and an
// address with nothing left is nullopt.
std::optional<std::string> system_bus_address(const std::optional<std::string>& configured);
std::optional<std::string> session_bus_address(const std::optional<std::string>& configured);

// One bus, asked within one time limit shared by every call made through this object. The
// connection to each address is kept for the process and replaced once its bus has gone.
// Each answer is nullopt when the bus, the service or the value is not there or not of the
// type asked for.
class DbusBus {
 public:
  DbusBus(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), deadline_(Clock::now() + timeout) {}

  std::optional<bool> bool_property(const char* name, const char* path, const char* interface,
                                    const char* property) const;
  std::optional<std::uint64_t> uint64_property(const char* name, const char* path,
                                               const char* interface, const char* property) const;
  // A method without arguments whose answer is one unsigned 64-bit figure.
  std::optional<std::uint64_t> call_for_uint64(const char* name, const char* path,
                                               const char* interface, const char* method) const;

 private:
  std::string address_;
  Clock::time_point deadline_;
};

}  // namespace zv
