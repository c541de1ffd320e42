#pragma once

// The daemon's side of running under a service manager: readiness, status, stopping and
// watchdog notifications as datagrams to the socket the manager names, and log lines the
// journal files under their priority. Outside a manager every call does nothing and lines stay
// plain, so the same program runs by hand, in a container or under systemd.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv::daemon {

class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, then removes them from the
  // environment so that no program the daemon starts talks to the manager in its name.
  static ServiceManager from_environment();
  ServiceManager() = default;
  ServiceManager(ServiceManager&& o) noexcept;
  ServiceManager& operator=(ServiceManager&& o) noexcept;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  ~ServiceManager();

  [[nodiscard]] bool enabled() const { return fd_ >= 0; }
  // How often the manager wants to hear that the daemon is alive; nullopt when it does not
  // watch this process.
  [[nodiscard]] std::optional<std::chrono::microseconds> watchdog_interval() const {
    return watchdog_;
  }

  // Sends newline-separated assignments ("READY=1\nSTATUS=…") in one datagram. Safe from any
  // thread; a manager that is gone is not an error worth more than a lost notification.
  void notify(std::string_view assignments) const;

  // A STATUS text made to fit one assignment: line breaks become spaces.
  static std::string status(std::string_view text);

 private:
  int fd_ = -1;
  std::string address_;  // a path, or an abstract name after a leading NUL
  std::optional<std::chrono::microseconds> watchdog_;
};

// The journal's priorities (syslog's levels) that the daemon's lines use.
enum class Priority : int { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Writes each line whole, in one write to standard error. When standard error is the
// journal's stream (JOURNAL_STREAM names its device and inode), each line starts with its
// priority as "<N>", which the journal takes as the line's level and removes.
class LineWriter {
 public:
  // Looks at JOURNAL_STREAM and standard error once.
  LineWriter();
  explicit LineWriter(bool journal) : journal_(journal) {}
  [[nodiscard]] bool journal() const { return journal_; }
  void write(Priority priority, std::string_view line) const;
  // The bytes write() sends for `line`.
  [[nodiscard]] std::string format(Priority priority, std::string_view line) const;

 private:
  bool journal_ = false;
};

}  // namespace zv::daemon
