// The plain TCP transport of the HTTP client, and the resolve-and-connect step both share.

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/detail/http_connection_impl.ipp"

namespace zv::detail {

namespace ip = boost::asio::ip;

std::string describe_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::connection_refused) return "connection refused";
  if (ec == boost::asio::error::connection_reset) return "connection reset by peer";
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) {
    return "connection closed by peer";
  }
  if (ec == http::error::partial_message) return "connection closed before the message was complete";
  if (ec == boost::asio::error::host_not_found) return "host not found";
  return ec.message();
}

Awaitable<Result<void>> connect_direct(ip::tcp::socket& socket, const std::string& host,
                                       const std::string& port) {
  const std::string where = "connecting to " + host + ":" + port;
  boost::system::error_code ec;
  auto address = ip::make_address(host, ec);
  if (!ec) {
    unsigned long port_number = std::stoul(port);
    ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port_number));
    auto [cec] = co_await socket.async_connect(endpoint, kUseAwaitable);
    if (cec) co_return Error(where).caused_by(describe_error(cec));
  } else {
    ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kUseAwaitable);
    if (rec) co_return Error("resolving " + host).caused_by(describe_error(rec));
    auto [cec, endpoint] = co_await boost::asio::async_connect(socket, results, kUseAwaitable);
    if (cec) co_return Error(where).caused_by(describe_error(cec));
  }
  socket.set_option(ip::tcp::no_delay(true), ec);
  // A peer that vanished without a word (a laptop that slept, a NAT entry that expired) is
  // noticed by the kernel even while no data flows: probes after a minute of silence, every
  // 15 s, four unanswered ones end the connection.
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
#ifdef __linux__
  const int idle_s = 60, interval_s = 15, probes = 4;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
  co_return Result<void>();
}

Awaitable<Result<std::unique_ptr<HttpConnection>>> connect_plain(std::string host,
                                                                 std::string port) {
  auto conn = std::make_unique<BasicHttpConnection<ip::tcp::socket>>(
      co_await boost::asio::this_coro::executor);
  auto connected = co_await connect_socket(conn->stream(), host, port, /*tls=*/false);
  if (!connected) co_return std::move(connected).error();
  co_return std::unique_ptr<HttpConnection>(std::move(conn));
}

}  // namespace zv::detail
