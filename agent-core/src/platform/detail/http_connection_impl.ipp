// The connection template shared by the plain and TLS transports. Each transport's source
// file includes this once and instantiates it for its own stream type.

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>

#include "platform/detail/http_connection.h"

namespace zv::detail {

template <class Stream>
class BasicHttpConnection final : public HttpConnection {
 public:
  template <class... Args>
  explicit BasicHttpConnection(Args&&... args) : stream_(std::forward<Args>(args)...) {
    buffer_.reserve(kHttpReadBytes);
  }

  Stream& stream() { return stream_; }

  Awaitable<std::pair<boost::system::error_code, std::size_t>> write(
      HttpRequestMsg& request) override {
    auto [ec, n] = co_await http::async_write(stream_, request, kUseAwaitable);
    co_return std::make_pair(ec, n);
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
    // One non-blocking peek, without switching the socket's mode (each switch is a system call
    // of its own, and switching back makes the next asynchronous operation switch again).
    char probe;
    const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // Nothing to read is the only sign of a healthy idle connection; data or end of stream
    // means the server is done with it.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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
