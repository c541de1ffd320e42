// Address parsing and the plain ws:// transport of the WebSocket client.

#include "platform/detail/ws_connection_impl.ipp"
#include "platform/timeout.h"
#include "platform/url.h"

namespace zv {

namespace detail {

Awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect_plain(WsTarget t,
                                                                  WsConnection::Options options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_unique<BasicWsConnection<boost::asio::ip::tcp::socket>>(ex, ex);
  auto connected =
      co_await connect_socket(conn->ws().next_layer(), t.host, t.port, /*tls=*/false);
  if (!connected) co_return std::move(connected).error();
  auto shaken = co_await conn->handshake(t, options);
  if (!shaken) co_return std::move(shaken).error();
  co_return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace detail

Awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::connect(std::string url,
                                                                       Options options) {
  auto target = parse_net_target(url, kWsSchemes);
  if (!target) co_return std::move(target).error();
  const auto limit = options.handshake_timeout;
  if (target->tls) {
    auto op = detail::ws_connect_tls(std::move(*target), std::move(options));
    auto r = co_await with_timeout(std::move(op), limit);
    if (!r) co_return Error("WebSocket connection timed out", ErrorKind::kTimeout);
    co_return std::move(*r);
  }
  auto op = detail::ws_connect_plain(std::move(*target), std::move(options));
  auto r = co_await with_timeout(std::move(op), limit);
  if (!r) co_return Error("WebSocket connection timed out", ErrorKind::kTimeout);
  co_return std::move(*r);
}

}  // namespace zv
