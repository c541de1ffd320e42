#include "devnet/src/connect_proxy.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "platform/proxy.h"
#include "platform/task.h"
#include "platform/text.h"

namespace zv::devnet {

namespace ip = boost::asio::ip;
using boost::asio::ip::tcp;

// The accept loop and each session hold a shared_ptr to this, so it outlives the ConnectProxy if a
// session is slow to end.
struct ConnectProxy::State : std::enable_shared_from_this<ConnectProxy::State> {
  State(Executor ex, Options o) : options(std::move(o)), acceptor(boost::asio::make_strand(ex)) {}

  Options options;
  tcp::acceptor acceptor;
  // Written once, before the accept loop starts, and therefore read without the mutex.
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Tunnel> tunnels;        // guarded by mutex
  std::set<tcp::socket*> open;        // guarded by mutex: every socket of a live session
  std::size_t sessions = 0;           // guarded by mutex
  bool stopping = false;              // guarded by mutex

  void record(Tunnel t) {
    std::lock_guard lock(mutex);
    tunnels.push_back(std::move(t));
  }

  // Copies one direction until it ends, then ends the other side's sending.
  static Awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(boost::asio::buffer(buf), kUseAwaitable);
      // A read can deliver bytes together with an error, so the bytes are passed on before the
      // error ends the loop.
      if (n > 0) {
        auto [wec, w] =
            co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n), kUseAwaitable);
        if (wec) break;
      }
      if (rec) break;
    }
    boost::system::error_code ignored;
    // Only sending is shut down: a client that has finished its request can still receive the
    // answer through the other pipe.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The text is taken by value so that it lives in the coroutine until the write is done.
  static Awaitable<void> reply(tcp::socket& client, std::string text) {
    auto [ec, n] = co_await boost::asio::async_write(client, boost::asio::buffer(text), kUseAwaitable);
  }

  Awaitable<void> session(std::shared_ptr<State> self, tcp::socket client) {
    tcp::socket upstream(client.get_executor());
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock that registers the sockets: a session either sees the stop
      // here or is seen by the destructor.
      if (stopping) co_return;
      ++sessions;
      open.insert(&client);
      open.insert(&upstream);
    }
    co_await serve(client, upstream);
    std::lock_guard lock(mutex);
    // The pointers must leave the set before the sockets are destroyed at the end of this
    // coroutine.
    open.erase(&client);
    open.erase(&upstream);
    --sessions;
    changed.notify_all();
  }

  Awaitable<void> serve(tcp::socket& client, tcp::socket& upstream) {
    std::string head;
    // A request head that does not fit in 16 KiB makes the read fail, and the session ends without
    // a reply or a record.
    auto buffer = boost::asio::dynamic_buffer(head, 16 * 1024);
    // The length ends just after the blank line; head may already hold later bytes, which are
    // forwarded once the tunnel stands.
    auto [rec, length] = co_await boost::asio::async_read_until(client, buffer, "\r\n\r\n",
                                                                kUseAwaitable);
    if (rec) co_return;
    const std::string_view request(head.data(), length);
    const auto eol = request.find("\r\n");
    const std::string_view line = request.substr(0, eol);
    Tunnel tunnel;
    if (line.substr(0, 8) != "CONNECT " || line.find(' ', 8) == std::string_view::npos) {
      tunnel.status = 405;
      record(tunnel);
      co_await reply(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    // For "CONNECT backend.devnet:6000 HTTP/1.1" the second space is at 27, so the 19 characters
    // from 8 are the target.
    tunnel.target = std::string(line.substr(8, line.find(' ', 8) - 8));
    // The credentials, when the request carries them.
    std::string given;
    for (std::size_t at = eol + 2; at < request.size();) {
      const auto end = request.find("\r\n", at);
      const std::string_view header = request.substr(at, end - at);
      // The closing blank line yields an empty header without a colon, which is skipped, and the
      // loop ends.
      at = end == std::string_view::npos ? request.size() : end + 2;
      const auto colon = header.find(':');
      if (colon != std::string_view::npos &&
          iequals_ascii(header.substr(0, colon), "proxy-authorization")) {
        given = std::string(trim_space(header.substr(colon + 1)));
      }
    }
    if (options.user) {
      // The session ends after a 407, so a client that retries with credentials needs a new
      // connection.
      tunnel.authorized = given == "Basic " + base64_encode(*options.user + ":" + options.password);
      if (!tunnel.authorized) {
        tunnel.status = 407;
        record(tunnel);
        co_await reply(client,
                       "HTTP/1.1 407 Proxy Authentication Required\r\n"
                       "Proxy-Authenticate: Basic realm=\"zv-devnet\"\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
    }
    // host:port, or [v6]:port
    const auto colon = tunnel.target.rfind(':');
    // Splitting at the last colon keeps those of a v6 address in the host: "[::1]:6000" gives
    // "[::1]" and "6000", and the brackets go next.
    std::string host = tunnel.target.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : tunnel.target.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (auto it = options.names.find(host); it != options.names.end()) host = it->second;
    boost::system::error_code ec;
    // This parses literal addresses and looks nothing up, so a host name works only if
    // options.names maps it.
    const auto address = ip::make_address(host, ec);
    unsigned long port_number = 0;
    try {
      // stoul() throws on an empty or non-numeric port; 0 then leads to the 403 below.
      port_number = std::stoul(port);
    } catch (...) {
      port_number = 0;
    }
    if (ec || !address.is_loopback() || port_number == 0 || port_number > 65535) {
      tunnel.status = 403;  // a development proxy reaches this machine only
      record(tunnel);
      co_await reply(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    auto [cec] = co_await upstream.async_connect(
        tcp::endpoint(address, static_cast<unsigned short>(port_number)), kUseAwaitable);
    if (cec) {
      tunnel.status = 502;
      record(tunnel);
      co_await reply(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    tunnel.status = 200;
    // Recorded before the reply, so a client that has seen the 200 finds its tunnel in tunnels().
    record(tunnel);
    co_await reply(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes the client sent after its request head belong to the destination.
    if (head.size() > length) {
      auto [wec, w] = co_await boost::asio::async_write(
          upstream, boost::asio::buffer(head.data() + length, head.size() - length),
          kUseAwaitable);
      if (wec) co_return;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    // Waits for both directions; one ending normally does not cut off the other.
    co_await (pipe(client, upstream) && pipe(upstream, client));
  }

  Awaitable<void> accept_loop(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(
          boost::asio::make_strand(acceptor.get_executor()), kUseAwaitable);
      // Closing the acceptor in the destructor ends the loop here.
      if (ec) co_return;
      // Fetched first, because the socket may be moved from before another argument of the same
      // call is evaluated.
      auto ex = socket.get_executor();
      boost::asio::co_spawn(ex, session(self, std::move(socket)), boost::asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(Executor ex, Options options)
    : state_(std::make_shared<State>(ex, std::move(options))) {
  // These calls throw on failure, so a port that is taken makes the constructor throw before any
  // coroutine starts.
  auto& a = state_->acceptor;
  const tcp::endpoint at(ip::make_address("127.0.0.1"), state_->options.port);
  a.open(at.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(at);
  a.listen();
  // With port 0 the system picks one, and this reads which.
  state_->port = a.local_endpoint().port();
  boost::asio::co_spawn(a.get_executor(), state_->accept_loop(state_), boost::asio::detached);
}

// Blocks until the acceptor is closed, so the executor must still be running, on a thread other
// than this one.
ConnectProxy::~ConnectProxy() {
  auto s = state_;
  std::promise<void> closed;
  boost::asio::post(s->acceptor.get_executor(), [s, &closed] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  std::unique_lock lock(s->mutex);
  s->stopping = true;
  // Each open socket is closed on its own session's strand.
  for (tcp::socket* socket : s->open) {
    // Posted, not run in place, because the handler takes the mutex held here.
    boost::asio::post(socket->get_executor(), [s, socket] {
      std::lock_guard inner(s->mutex);
      // The session may have ended meanwhile and its socket be gone, so the pointer is looked up
      // before it is used.
      if (s->open.count(socket) == 0) return;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  // Waiting releases the mutex, which the handlers and the ending sessions need.
  s->changed.wait_for(lock, std::chrono::seconds(5), [&] { return s->sessions == 0; });
}

std::uint16_t ConnectProxy::port() const { return state_->port; }

std::string ConnectProxy::url(bool with_credentials) const {
  std::string credentials;
  if (with_credentials && state_->options.user) {
    credentials = *state_->options.user + ":" + state_->options.password + "@";
  }
  return "http://" + credentials + "127.0.0.1:" + std::to_string(state_->port);
}

std::vector<ConnectProxy::Tunnel> ConnectProxy::tunnels() const {
  std::lock_guard lock(state_->mutex);
  return state_->tunnels;
}

}  // namespace zv::devnet
