// Address parsing and the plain ws:// transport of the WebSocket client.

#include <boost/url/parse.hpp>

#include "platform/ws_connection_impl.ipp"

namespace zv {

namespace detail {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<WsTarget> parse_ws_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("invalid WebSocket URL").caused_by(parsed.error().message());
  const auto& u = *parsed;
  WsTarget t;
  if (iequals(u.scheme(), "wss")) {
    t.tls = true;
  } else if (!iequals(u.scheme(), "ws")) {
    return Error("unsupported WebSocket URL scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error("WebSocket URL has no host");
  std::string host(u.encoded_host());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = host;
  const std::string default_port = t.tls ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  t.host_header = std::string(u.encoded_host());
  if (t.port != default_port) t.host_header += ":" + t.port;
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

Awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect_plain(WsTarget t,
                                                                  WsConnection::Options options) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = std::make_unique<BasicWsConnection<boost::asio::ip::tcp::socket>>(ex, ex);
  auto connected = co_await connect_socket(conn->ws().next_layer(), t.host, t.port);
  if (!connected) co_return std::move(connected).error();
  auto shaken = co_await conn->handshake(t, options);
  if (!shaken) co_return std::move(shaken).error();
  co_return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace detail

Awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::connect(std::string url,
                                                                       Options options) {
  auto target = detail::parse_ws_target(url);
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
