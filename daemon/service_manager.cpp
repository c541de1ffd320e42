#include "daemon/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zv::daemon {

namespace {

std::optional<std::uint64_t> whole_number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace

ServiceManager ServiceManager::from_environment() {
  ServiceManager m;
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  const std::string name = socket_name != nullptr ? socket_name : "";
  const auto usec = whole_number(std::getenv("WATCHDOG_USEC"));
  const auto pid = whole_number(std::getenv("WATCHDOG_PID"));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");

  // A path, or "@name" for a name in the abstract namespace; anything that does not fit an
  // address is no manager.
  if (name.empty() || name.size() >= sizeof(sockaddr_un::sun_path)) return m;
  if (name.front() != '/' && name.front() != '@') return m;
  m.address_ = name;
  if (name.front() == '@') m.address_.front() = '\0';
  m.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The watchdog is this process's only when the manager says so (or names no process).
  if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(::getpid()))) {
    m.watchdog_ = std::chrono::microseconds(*usec);
  }
  return m;
}

ServiceManager::ServiceManager(ServiceManager&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      address_(std::move(o.address_)),
      watchdog_(o.watchdog_) {}

ServiceManager& ServiceManager::operator=(ServiceManager&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    address_ = std::move(o.address_);
    watchdog_ = o.watchdog_;
  }
  return *this;
}

ServiceManager::~ServiceManager() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceManager::notify(std::string_view assignments) const {
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                          (address_.front() == '\0' ? 0 : 1));
  ssize_t n = 0;
  do {
    n = ::sendto(fd_, assignments.data(), assignments.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
}

std::string ServiceManager::status(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

LineWriter::LineWriter() {
  // "<device>:<inode>" of the journal's stream; it counts only while standard error is still
  // that stream (a program started by the daemon with another standard error inherits it).
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return;
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  const std::string dev(text.substr(0, colon));
  const std::string ino(text.substr(colon + 1));
  const auto d = whole_number(dev.c_str());
  const auto i = whole_number(ino.c_str());
  struct stat st {};
  if (!d || !i || ::fstat(STDERR_FILENO, &st) != 0) return;
  journal_ = static_cast<std::uint64_t>(st.st_dev) == *d &&
             static_cast<std::uint64_t>(st.st_ino) == *i;
}

std::string LineWriter::format(Priority priority, std::string_view line) const {
  std::string out;
  out.reserve(line.size() + 4);
  if (journal_) {
    out += '<';
    out += static_cast<char>('0' + static_cast<int>(priority));
    out += '>';
  }
  out += line;
  out += '\n';
  return out;
}

void LineWriter::write(Priority priority, std::string_view line) const {
  const std::string text = format(priority, line);
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace zv::daemon
