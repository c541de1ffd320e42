// TLS sessions of the test server.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "devnet/src/test_server_session.ipp"

namespace zv::devnet {

namespace ip = asio::ip;
namespace ssl = asio::ssl;

Awaitable<void> serve_tls(std::shared_ptr<TestServer::State> state, ip::tcp::socket socket,
                          std::uint64_t id) {
  // The TLS context belongs to state, which this coroutine's own shared_ptr keeps alive for the
  // whole session.
  ssl::stream<ip::tcp::socket> stream(std::move(socket), *state->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseAwaitable);
  // A failed handshake never reaches serve_stream, so the close is counted and the task handle
  // dropped here; record also wakes tests waiting on connections_closed.
  if (ec) {
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    state->record([&] {
      ++state->closed;
      state->closers.erase(id);
    });
    co_return;
  }
  co_await serve_stream(state, std::move(stream), id);
}

}  // namespace zv::devnet
