// The connection template shared by the plain and TLS transports. Each transport's source
// file includes this once and instantiates it for its own stream type.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http_connection.h"

namespace zv::detail {

template <class Stream>
class BasicHttpConnection final : public HttpConnection {
 public:
  template <class... Args>
  explicit BasicHttpConnection(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }

  Awaitable<boost::system::error_code> write(HttpRequestMsg& request) override {
    auto [ec, n] = co_await http::async_write(stream_, request, kUseAwaitable);
    co_return ec;
  }

  Awaitable<boost::system::error_code> read_header(HttpResponseParser& parser) override {
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kUseAwaitable);
    co_return ec;
  }

  Awaitable<boost::system::error_code> read_some(HttpResponseParser& parser) override {
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kUseAwaitable);
    if (ec == http::error::need_buffer) ec = {};
    co_return ec;
  }

  bool idle_and_open() override {
    if (buffer_.size() != 0) return false;  // the server sent something nobody asked for
    auto& socket = boost::beast::get_lowest_layer(stream_);
    if (!socket.is_open()) return false;
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    char probe;
    socket.receive(boost::asio::buffer(&probe, 1), boost::asio::ip::tcp::socket::message_peek,
                   ec);
    // Nothing to read is the only sign of a healthy idle connection; data or end of stream
    // means the server is done with it.
    const bool healthy = ec == boost::asio::error::would_block;
    socket.non_blocking(false, ec);
    return healthy && !ec;
  }

  void close() override {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(stream_).close(ec);
  }

 private:
  Stream stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace zv::detail
