// The TCP connection under every client connection: direct, or a CONNECT tunnel through the
// proxy that applies to the destination.

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/detail/tcp_connect.h"
#include "platform/proxy.h"

namespace zv::detail {

namespace {

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxConnectReply = 16 * 1024;

}  // namespace

Awaitable<Result<void>> connect_socket(boost::asio::ip::tcp::socket& socket,
                                       const std::string& host, const std::string& port,
                                       bool tls) {
  const auto via = process_proxy_settings().for_destination(tls, host, port);
  if (!via) co_return co_await connect_direct(socket, host, port);
  if (!*via) co_return via->error();
  const ProxyAddress& proxy = **via;
  const std::string where = "connecting to " + host + ":" + port + " through the proxy " +
                            proxy.display();
  auto reached = co_await connect_direct(socket, proxy.host, proxy.port);
  if (!reached) co_return Error(where).caused_by(reached.error());

  const std::string request = connect_request(host, port, proxy);
  auto [wec, written] =
      co_await boost::asio::async_write(socket, boost::asio::buffer(request), kUseAwaitable);
  if (wec) co_return Error(where).caused_by(describe_error(wec));
  std::string head;
  auto buffer = boost::asio::dynamic_buffer(head, kMaxConnectReply);
  auto [rec, length] = co_await boost::asio::async_read_until(socket, buffer, "\r\n\r\n",
                                                              kUseAwaitable);
  if (rec == boost::asio::error::not_found) {
    co_return Error(where).caused_by("the proxy's answer is too long");
  }
  if (rec) co_return Error(where).caused_by(describe_error(rec));
  auto opened = check_connect_reply(std::string_view(head).substr(0, length));
  if (!opened) co_return Error(where).caused_by(opened.error());
  // Both protocols carried here begin with the client, so nothing may follow the answer yet.
  if (head.size() > length) {
    co_return Error(where).caused_by("the proxy sent data before the tunnel opened");
  }
  co_return Result<void>();
}

}  // namespace zv::detail
