// Plain TCP sessions of the test server, and the parts of it that need no transport.

#include <random>

#include "devnet/src/test_server_session.ipp"

namespace zv::devnet {

namespace ip = asio::ip;

ServerRequest to_server_request(const http::request<http::string_body>& req) {
  ServerRequest s;
  s.method = std::string(req.method_string());
  s.target = std::string(req.target());
  const auto q = s.target.find('?');
  s.path = s.target.substr(0, q);
  if (q != std::string::npos) s.query = s.target.substr(q + 1);
  for (const auto& f : req) {
    s.headers.push_back(HttpHeader{std::string(f.name_string()), std::string(f.value())});
  }
  s.body = req.body();
  return s;
}

Awaitable<void> serve_plain(std::shared_ptr<TestServer::State> state, ip::tcp::socket socket,
                            std::uint64_t id) {
  co_await serve_stream(state, std::move(socket), id);
}

}  // namespace zv::devnet
