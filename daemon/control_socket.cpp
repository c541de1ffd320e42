#include "daemon/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/task.h"
#include "platform/text.h"
#include "platform/timeout.h"

namespace zv::daemon {

namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxRequest = 64;
constexpr auto kRequestLimit = std::chrono::seconds(5);

std::string error_line(std::string_view text) {
  json out;
  out["error"] = text;
  return out.dump() + "\n";
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// A folder only this user may change: ours, a real folder, no write bits for others.
Result<void> check_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return Error("cannot read " + folder.string() + ": " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return Error(folder.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(folder.string() + " may be written by other users");
  }
  return {};
}

// Connects without waiting: a local connect either succeeds or fails at once, and a daemon
// whose backlog is full (one that hangs) answers EAGAIN instead of holding the caller. The
// descriptor, or -1 with errno set.
int connect_local(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether a daemon is behind `path` now; one too busy to take a connection counts.
bool someone_listens(const fs::path& path) {
  const int fd = connect_local(path);
  if (fd < 0) return errno == EAGAIN;
  ::close(fd);
  return true;
}

std::string handle(std::string_view request, WorkGate& gate) {
  if (request == "pause") {
    gate.pause();
  } else if (request == "resume") {
    gate.resume();
  } else if (request != "status") {
    return error_line("unknown request \"" + printable(request, kMaxRequest) +
                      "\" (pause, resume or status)");
  }
  return work_state_json(gate.state(), gate.conditions()).dump() + "\n";
}

Awaitable<void> serve_one(Local::socket peer, std::shared_ptr<WorkGate> gate) {
  // Only this user, or root, may steer the daemon, whatever the file's mode says.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0)) {
    co_return;
  }
  asio::streambuf buffer(kMaxRequest + 1);
  auto reading = asio::async_read_until(peer, buffer, '\n', kUseAwaitable);
  auto read = co_await with_timeout(std::move(reading), kRequestLimit);
  std::string answer;
  if (!read) {
    answer = error_line("no request within 5 s");
  } else if (auto [ec, n] = *read; ec) {
    answer = error_line(ec == asio::error::not_found ? "request longer than 64 bytes"
                                                     : "request not read: " + ec.message());
  } else {
    std::string line(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n - 1));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer = handle(line, *gate);
  }
  auto writing = asio::async_write(peer, asio::buffer(answer), kUseAwaitable);
  (void)co_await with_timeout(std::move(writing), kRequestLimit);
}

// The only user of the acceptor once serving: it closes it on its way out (stopped, or the
// runtime gone), on its own strand.
Awaitable<void> accept_loop(std::shared_ptr<Local::acceptor> acceptor,
                            std::shared_ptr<WorkGate> gate) {
  struct Closer {
    std::shared_ptr<Local::acceptor> acceptor;
    ~Closer() {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
  } closer{acceptor};
  for (;;) {
    auto [ec, peer] = co_await acceptor->async_accept(kUseAwaitable);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a peer that left before it was taken
    spawn(acceptor->get_executor(), serve_one(std::move(peer), gate), "control-request");
  }
}

}  // namespace

std::optional<fs::path> control_folder(
    const std::function<std::optional<std::string>(const char*)>& getenv, bool root) {
  if (auto dirs = getenv("RUNTIME_DIRECTORY")) {
    fs::path first(dirs->substr(0, dirs->find(':')));
    if (first.is_absolute()) return first;
  }
  if (auto xdg = getenv("XDG_RUNTIME_DIR")) {
    fs::path base(*xdg);
    if (base.is_absolute()) return base / "zorventis-agent";
  }
  if (root) return fs::path("/run/zorventis-agent");
  return std::nullopt;
}

struct ControlServer::Impl {
  std::shared_ptr<Local::acceptor> acceptor;
  TaskHandle loop;
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl, fs::path path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

ControlServer::~ControlServer() {
  // The loop closes the acceptor as it ends; the name goes at once, so no new caller finds it.
  impl_->loop.stop();
  std::error_code ec;
  fs::remove(path_, ec);
}

Result<std::unique_ptr<ControlServer>> ControlServer::open(Runtime& runtime, const fs::path& folder,
                                                           std::shared_ptr<WorkGate> gate) {
  const fs::path path = folder / kControlSocketName;
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return Error("control socket path too long: " + path.string());
  }
  if (Result<void> made = create_private_dirs(folder); !made) {
    return Error("creating " + folder.string()).caused_by(made.error());
  }
  if (Result<void> ok = check_private_folder(folder); !ok) return std::move(ok).error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error(path.string() + " exists and is not a socket");
    if (someone_listens(path)) {
      return Error("another daemon already answers at " + path.string());
    }
    ::unlink(path.c_str());  // left by a daemon that is gone
  }
  auto acceptor = std::make_shared<Local::acceptor>(runtime.executor());
  boost::system::error_code ec;
  acceptor->open(Local(), ec);
  if (!ec) acceptor->bind(Local::endpoint(path.string()), ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) {
    ec = boost::system::error_code(errno, boost::system::generic_category());
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return Error("cannot serve " + path.string() + ": " + ec.message());
  }
  auto impl = std::make_unique<Impl>();
  impl->acceptor = acceptor;
  impl->loop = spawn(runtime.executor(), accept_loop(acceptor, std::move(gate)), "control");
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl), path));
}

Result<std::string> control_request(const fs::path& socket, std::string_view request,
                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return Error("control socket path too long: " + socket.string());
  }
  // Only the daemon's own user or root may steer it, and the daemon hangs up on anyone else:
  // tell that plainly rather than what the refused exchange leaves ("Broken pipe").
  const uid_t me = ::geteuid();
  struct stat st {};
  if (me != 0 && ::stat(socket.c_str(), &st) == 0 && st.st_uid != me) {
    return Error("the daemon at " + socket.string() + " runs as another user (uid " +
                 std::to_string(st.st_uid) + "): only that user or root may steer it");
  }
  const int fd = connect_local(socket);
  if (fd < 0 && errno == EACCES && me != 0) {
    return Error("no access to the daemon's socket " + socket.string() +
                 ": it runs as another user, and only that user or root may steer it");
  }
  if (fd < 0 && errno == EAGAIN) {
    return Error("the daemon at " + socket.string() + " takes no more connections (it may hang)");
  }
  if (fd < 0) return Error("no daemon answers at " + socket.string() + ": " + errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The request is a few bytes and the socket's buffer empty: it goes whole or not at all.
  const std::string line = std::string(request) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return Error("sending to the daemon failed: " + errno_text(errno));
  }
  std::string answer;
  char chunk[4096];
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("the daemon did not answer within the time limit");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Error("the daemon did not answer within the time limit");
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error("reading the daemon's answer failed: " + errno_text(errno));
    if (n == 0) return Error("the daemon closed the connection without an answer");
    answer.append(chunk, static_cast<std::size_t>(n));
    if (answer.size() > 1 << 20) return Error("the daemon's answer is too long");
  }
  answer.resize(answer.find('\n'));
  return answer;
}

std::string describe_control_answer(const std::string& answer) {
  auto parsed = parse_json(answer);
  if (!parsed || !parsed->value.is_object()) return "unreadable answer: " + printable(answer);
  const json& j = parsed->value;
  if (auto e = j.find("error"); e != j.end() && e->is_string()) {
    return "error: " + printable(e->get<std::string>());
  }
  std::string out = "working";
  if (j.value("paused", false)) {
    out = "paused";
    if (auto s = j.find("since"); s != j.end() && s->is_string()) {
      out += " since " + printable(s->get<std::string>());
    }
    if (auto r = j.find("reason"); r != j.end() && r->is_string()) {
      out += ": " + printable(r->get<std::string>());
    }
  }
  if (auto u = j.find("unreadable"); u != j.end() && u->is_array() && !u->empty()) {
    out += "\nnot readable on this machine, so without effect:";
    for (const auto& name : *u)
      out += " " + printable(name.is_string() ? name.get<std::string>() : "?");
  }
  return out;
}

}  // namespace zv::daemon
