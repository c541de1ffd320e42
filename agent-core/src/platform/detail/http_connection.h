#pragma once

// Internal to the HTTP client: one kept-alive connection over TCP or TLS. Only the platform's
// HTTP sources include this header.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/detail/tcp_connect.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::detail {

namespace http = boost::beast::http;
using HttpRequestMsg = http::request<http::string_body>;
using HttpResponseParser = http::response_parser<http::buffer_body>;

// How much one read takes from the socket, and the most one body piece holds. The read buffer
// is kept at this capacity: left to grow by itself it stays at the 512 bytes a response head
// needs, and a large body then costs one socket read and one wake-up per 512 bytes.
inline constexpr std::size_t kHttpReadBytes = std::size_t{64} << 10;

class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // The outcome and how many bytes of the request were written.
  virtual Awaitable<std::pair<boost::system::error_code, std::size_t>> write(
      HttpRequestMsg& request) = 0;
  virtual Awaitable<boost::system::error_code> read_header(HttpResponseParser& parser) = 0;
  // Reads once into the buffer set in the parser's body; need_buffer counts as success.
  virtual Awaitable<boost::system::error_code> read_some(HttpResponseParser& parser) = 0;
  // True when an idle connection has neither data nor an end of stream waiting, so it can be
  // reused for a new request.
  virtual bool idle_and_open() = 0;
  virtual void close() = 0;
};

// Resolves and connects; the error's message describes the failure for the caller's chain.
Awaitable<Result<std::unique_ptr<HttpConnection>>> connect_plain(std::string host,
                                                                 std::string port);
Awaitable<Result<std::unique_ptr<HttpConnection>>> connect_tls(boost::asio::ssl::context& ctx,
                                                               std::string host, std::string port);

}  // namespace zv::detail
