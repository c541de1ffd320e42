// The WebSocket connection template shared by the plain and TLS transports.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async_mutex.h"
#include "platform/detail/http_connection.h"
#include "platform/url.h"
#include "platform/ws_client.h"

namespace zv::detail {

namespace websocket = boost::beast::websocket;

using WsTarget = NetTarget;

template <class Stream>
class BasicWsConnection final : public WsConnection {
 public:
  template <class... Args>
  explicit BasicWsConnection(const Executor& ex, Args&&... args)
      : ws_(std::forward<Args>(args)...), write_lock_(ex) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Configures the stream and performs the opening handshake on an already connected (and,
  // for TLS, handshaken) transport.
  Awaitable<Result<void>> handshake(const WsTarget& t, const Options& options) {
    ws_.read_message_max(options.max_message_size);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      if (!handler_) return;
      const WsControl c = kind == websocket::frame_type::ping   ? WsControl::kPing
                          : kind == websocket::frame_type::pong ? WsControl::kPong
                                                                : WsControl::kClose;
      handler_(c, std::string_view(payload.data(), payload.size()));
    });
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, t.host_header, t.path, kUseAwaitable);
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        co_return Error("WebSocket upgrade refused with HTTP status " +
                        std::to_string(res.result_int()))
            .with_http_status(res.result_int());
      }
      co_return Error("WebSocket handshake with " + t.host_header).caused_by(describe_error(ec));
    }
    ws_.text(true);
    co_return Result<void>();
  }

  Awaitable<Result<void>> send_text(std::string text) override {
    auto guard = co_await write_lock_.lock();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text), kUseAwaitable);
    co_return check(ec, "sending a text frame");
  }

  Awaitable<Result<void>> send_ping(std::string payload) override {
    if (payload.size() > 125) co_return Error("ping payload longer than 125 bytes");
    auto guard = co_await write_lock_.lock();
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, kUseAwaitable);
    co_return check(ec, "sending a ping");
  }

  Awaitable<Result<void>> send_pong(std::string payload) override {
    if (payload.size() > 125) co_return Error("pong payload longer than 125 bytes");
    auto guard = co_await write_lock_.lock();
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_pong(data, kUseAwaitable);
    co_return check(ec, "sending a pong");
  }

  Awaitable<Result<void>> send_close(std::uint16_t code, std::string reason) override {
    auto guard = co_await write_lock_.lock();
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await ws_.async_close(cr, kUseAwaitable);
    co_return check(ec, "sending a close frame");
  }

  Awaitable<WsReceived> receive() override {
    if (ended_) co_return *ended_;
    // One buffer for every message: a new one per message would allocate (and, for frames of a
    // kilobyte or more, make the allocator consolidate its free lists) every time.
    read_buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(read_buffer_, kUseAwaitable);
    WsReceived r;
    if (!ec) {
      r.kind = ws_.got_text() ? WsReceived::Kind::kText : WsReceived::Kind::kBinary;
      r.data = boost::beast::buffers_to_string(read_buffer_.data());
      // A rare large message does not keep its memory for the connection's lifetime.
      if (read_buffer_.capacity() > kKeptReadCapacity) read_buffer_ = boost::beast::flat_buffer();
      co_return r;
    }
    // A Close frame that arrived counts even when the read then failed: answering it can fail
    // (the peer may drop the socket right after its Close, or our own write was in flight),
    // and the peer's code and reason are what the caller needs.
    const auto& reason = ws_.reason();
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
      r.kind = WsReceived::Kind::kClosed;
      if (reason.code != websocket::close_code::none) r.close_code = reason.code;
      r.close_reason = std::string(reason.reason.data(), reason.reason.size());
    } else {
      r.kind = WsReceived::Kind::kDropped;
      r.error = describe_error(ec);
    }
    if (ec != boost::asio::error::operation_aborted) ended_ = r;
    co_return r;
  }

  void on_control(std::function<void(WsControl, std::string_view)> handler) override {
    handler_ = std::move(handler);
  }

  void abort() override {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  static Result<void> check(const boost::system::error_code& ec, const char* what) {
    if (!ec) return Result<void>();
    return Error(what).caused_by(describe_error(ec));
  }

  static constexpr std::size_t kKeptReadCapacity = 64 * 1024;

  websocket::stream<Stream> ws_;
  boost::beast::flat_buffer read_buffer_;
  AsyncMutex write_lock_;
  std::function<void(WsControl, std::string_view)> handler_;
  std::optional<WsReceived> ended_;
};

Awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect_plain(WsTarget t,
                                                                  WsConnection::Options options);
Awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect_tls(WsTarget t,
                                                                WsConnection::Options options);

}  // namespace zv::detail
