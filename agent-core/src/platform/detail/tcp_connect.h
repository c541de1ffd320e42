#pragma once

// Internal to the platform's clients: the TCP connection under every HTTP and WebSocket
// connection, made directly or through the proxy the environment names for the destination.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::detail {

// Resolves `host` (IP literals without the resolver) and connects `socket`. The error names
// what failed ("connecting to host:port") with the system's description as its cause.
Awaitable<Result<void>> connect_direct(boost::asio::ip::tcp::socket& socket,
                                       const std::string& host, const std::string& port);

// Connects `socket` to host:port for a TLS (`tls`) or plain protocol: directly, or through a
// CONNECT tunnel of the proxy that applies (process_proxy_settings), after which the socket
// carries the destination's bytes as a direct connection would. An unusable proxy fails the
// connection rather than being gone around.
Awaitable<Result<void>> connect_socket(boost::asio::ip::tcp::socket& socket,
                                       const std::string& host, const std::string& port,
                                       bool tls);

// The system's description of an I/O error, with the common ones in plain words.
std::string describe_error(const boost::system::error_code& ec);

}  // namespace zv::detail
