// The wss:// transport of the WebSocket client.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/detail/ws_connection_impl.ipp"

namespace zv::detail {

namespace ssl = boost::asio::ssl;
namespace ip = boost::asio::ip;

Awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect_tls(WsTarget t,
                                                                WsConnection::Options options) {
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (!options.extra_ca_file.empty()) {
    ctx.load_verify_file(options.extra_ca_file, ec);
    if (ec) {
      co_return Error("loading certificate authorities from " + options.extra_ca_file)
          .caused_by(ec.message());
    }
  }
  auto ex = co_await boost::asio::this_coro::executor;
  using Tls = ssl::stream<ip::tcp::socket>;
  auto conn = std::make_unique<BasicWsConnection<Tls>>(ex, ex, ctx);
  auto& tls = conn->ws().next_layer();
  auto connected = co_await connect_socket(tls.next_layer(), t.host, t.port, /*tls=*/true);
  if (!connected) co_return std::move(connected).error();
  ip::make_address(t.host, ec);
  if (ec && SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()) != 1) {
    co_return Error("TLS handshake with " + t.host).caused_by("cannot set the server name");
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kUseAwaitable);
  if (hec) {
    std::string detail = describe_error(hec);
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
    co_return Error("TLS handshake with " + t.host).caused_by(detail);
  }
  auto shaken = co_await conn->handshake(t, options);
  if (!shaken) co_return std::move(shaken).error();
  co_return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace zv::detail
