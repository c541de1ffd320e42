// The TLS transport of the HTTP client: peer verification against the context's authorities,
// SNI for host names, and host name (or IP address) verification of the certificate.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/detail/http_connection_impl.ipp"

namespace zv::detail {

namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;

// Connects TCP on the stream's lower layer, then runs the client handshake over it, and hands the
// connection out only when both succeed. On an early return `conn` destroys the half-open stream
// and its socket.
Awaitable<Result<std::unique_ptr<HttpConnection>>> connect_tls(ssl::context& ctx,
                                                               std::string host,
                                                               std::string port) {
  using Stream = ssl::stream<ip::tcp::socket>;
  auto conn = std::make_unique<BasicHttpConnection<Stream>>(
      co_await boost::asio::this_coro::executor, ctx);
  auto& stream = conn->stream();
  auto connected = co_await connect_socket(stream.next_layer(), host, port, /*tls=*/true);
  if (!connected) co_return std::move(connected).error();

  boost::system::error_code ec;
  ip::make_address(host, ec);
  const bool is_ip = !ec;
  if (!is_ip && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
    co_return Error("TLS handshake with " + host).caused_by("cannot set the server name");
  }
  // Both settings must precede the handshake, which is when the certificate is checked.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUseAwaitable);
  if (hec) {
    std::string detail = describe_error(hec);
    // A refused certificate gives only a generic handshake error, so the specific reason replaces
    // it; X509_V_OK keeps the transport's text, such as a reset.
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
    co_return Error("TLS handshake with " + host).caused_by(detail);
  }
  co_return std::unique_ptr<HttpConnection>(std::move(conn));
}

}  // namespace zv::detail
