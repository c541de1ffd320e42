#include "devnet/src/test_server.h"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <future>

#include "devnet/src/test_server_state.h"
#include "platform/task.h"
#include "platform/text.h"

namespace zv::devnet {

namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;

namespace {

Awaitable<void> accept_loop(std::shared_ptr<TestServer::State> state) {
  for (;;) {
    // The connection's session runs on the strand its socket belongs to.
    Strand strand = make_strand_for(state->ex);
    ip::tcp::socket socket(strand);
    auto [ec] = co_await state->acceptor.async_accept(socket, kUseAwaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(ip::tcp::no_delay(true), ignored);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;
      id = state->next_id++;
      ++state->accepted;
    }
    state->changed.notify_all();
    auto session = state->tls ? serve_tls(state, std::move(socket), id)
                              : serve_plain(state, std::move(socket), id);
    TaskHandle handle = spawn_on(strand, std::move(session), "test-server-session");
    std::lock_guard lock(state->mutex);
    if (!handle.finished()) state->closers[id] = handle;
  }
}

}  // namespace

const std::string* ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::string> ServerRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r(status, std::move(body));
  r.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  return r;
}

TestServer::TestServer(Executor ex, HttpHandler http, WsHooks ws, Options options)
    : state_(std::make_shared<State>(std::move(ex), std::move(http), std::move(ws),
                                     std::move(options))) {
  auto& s = *state_;
  if (s.options.tls) {
    s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.options.tls->cert_pem));
    s.tls->use_private_key(asio::buffer(s.options.tls->key_pem), ssl::context::pem);
  }
  ip::tcp::endpoint endpoint(ip::make_address(s.options.bind_address), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  s.next_id = std::max<std::uint64_t>(s.options.first_connection_id, 1);
  s.accept_task = spawn_on(s.accept_strand, accept_loop(state_), "test-server-accept");
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // Must not be called from one of the runtime's threads: it waits for the accept strand.
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // The port is released before stop() returns, so a test that stops a server can rely on
  // connections to it being refused. The acceptor lives on the accept task's strand, where
  // every accepted connection has been listed by the time this runs.
  std::promise<void> closed;
  asio::post(state_->accept_strand, [s = state_, &closed] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  std::map<std::uint64_t, TaskHandle> closers;
  std::vector<std::shared_ptr<WsPeer>> peers;
  {
    std::lock_guard lock(state_->mutex);
    closers.swap(state_->closers);
    peers = state_->peers;
  }
  for (auto& [id, session] : closers) session.stop();
  // A stop that reaches a session between two of its operations is not seen until the next
  // one ends; closing the WebSocket sockets ends those reads at once.
  for (auto& peer : peers) {
    if (peer->is_open()) peer->drop();
  }
  // No handler of the server's owner runs once stop() has returned: the sessions that call
  // them have ended (a test's handlers often capture what the test body owns).
  for (auto& [id, session] : closers) session.join(std::chrono::seconds(5));
}

std::uint16_t TestServer::port() const { return state_->port; }

std::string TestServer::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string TestServer::ws_base_url() const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<ServerRequest> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<RecordedFrame> TestServer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::size_t TestServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TestServer::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::vector<std::shared_ptr<WsPeer>> TestServer::ws_peers() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers;
}

bool TestServer::wait_until(const std::function<bool()>& done,
                            std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    std::unique_lock lock(state_->mutex);
    // Re-checked under the lock's protection against a lost wake-up: a short timed wait
    // bounds the gap between the check above and this wait.
    if (state_->changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return done();
    }
  }
}

}  // namespace zv::devnet
