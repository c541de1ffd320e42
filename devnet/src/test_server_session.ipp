// The connection session shared by the plain and TLS transports of the test server.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "devnet/src/test_server_state.h"
#include "platform/channel.h"
#include "platform/task.h"

namespace zv::devnet {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

ServerRequest to_server_request(const http::request<http::string_body>& req);

namespace {

template <class Stream>
class WsPeerImpl final : public WsPeer, public std::enable_shared_from_this<WsPeerImpl<Stream>> {
 public:
  struct Command {
    enum class Kind : std::uint8_t { kText, kBinary, kPing, kClose } kind;
    std::string data;
    std::uint16_t code = 0;
  };

  WsPeerImpl(Strand strand, Stream stream, std::uint64_t id, ServerRequest req)
      : strand_(std::move(strand)), ws_(std::move(stream)), id_(id), request_(std::move(req)) {
    auto [tx, rx] = Channel<Command>::create(strand_);
    out_ = std::move(tx);
    in_ = std::move(rx);
  }

  std::uint64_t id() const override { return id_; }
  const ServerRequest& request() const override { return request_; }
  void send_text(std::string text) override { out_.push(Command{Command::Kind::kText, std::move(text)}); }
  void send_binary(std::string data) override {
    out_.push(Command{Command::Kind::kBinary, std::move(data)});
  }
  void send_ping(std::string payload) override {
    out_.push(Command{Command::Kind::kPing, std::move(payload)});
  }
  void close(std::uint16_t code, std::string reason) override {
    out_.push(Command{Command::Kind::kClose, std::move(reason), code});
  }
  void drop() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).close(ec);
      self->stall_timer_.cancel();
    });
  }
  void stall() override { stalled_ = true; }
  [[nodiscard]] bool stalled() const { return stalled_.load(); }
  // Waits, on the session's strand, until the connection is dropped or the server stops.
  Awaitable<void> wait_while_stalled() {
    if (!beast::get_lowest_layer(ws_).is_open()) co_return;  // dropped already
    stall_timer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await stall_timer_.async_wait(kUseAwaitable);
    (void)ec;
  }
  bool is_open() const override { return open_.load(); }

  websocket::stream<Stream>& ws() { return ws_; }

  Awaitable<void> writer() {
    for (;;) {
      auto cmd = co_await in_.recv();
      if (!cmd) co_return;
      boost::system::error_code ec;
      switch (cmd->kind) {
        case Command::Kind::kText:
        case Command::Kind::kBinary: {
          ws_.text(cmd->kind == Command::Kind::kText);
          auto [wec, n] = co_await ws_.async_write(asio::buffer(cmd->data), kUseAwaitable);
          ec = wec;
          break;
        }
        case Command::Kind::kPing: {
          websocket::ping_data p(cmd->data.data(), std::min<std::size_t>(cmd->data.size(), 125));
          auto [pec] = co_await ws_.async_ping(p, kUseAwaitable);
          ec = pec;
          break;
        }
        case Command::Kind::kClose: {
          websocket::close_reason cr;
          cr.code = cmd->code;
          cr.reason = cmd->data;
          auto [cec] = co_await ws_.async_close(cr, kUseAwaitable);
          ec = cec;
          break;
        }
      }
      if (ec) co_return;
    }
  }

  void mark_closed() {
    open_ = false;
    in_.close();
  }

 private:
  Strand strand_;
  websocket::stream<Stream> ws_;
  std::uint64_t id_;
  ServerRequest request_;
  typename Channel<Command>::Sender out_;
  typename Channel<Command>::Receiver in_;
  std::atomic<bool> open_{true};
  std::atomic<bool> stalled_{false};
  asio::steady_timer stall_timer_{strand_};
};

template <class Stream>
Awaitable<void> serve_websocket(std::shared_ptr<TestServer::State> state, Stream stream,
                                std::uint64_t id, http::request<http::string_body> req,
                                ServerRequest sreq) {
  // The session's own strand: the peer's writer and this reader share the stream.
  const Executor session_ex = co_await asio::this_coro::executor;
  const Strand* session_strand = session_ex.target<Strand>();
  if (session_strand == nullptr) co_return;  // sessions are always spawned on a strand
  Strand strand = *session_strand;
  auto peer = std::make_shared<WsPeerImpl<Stream>>(strand, std::move(stream), id, std::move(sreq));
  auto& ws = peer->ws();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(64u << 20);
  // The callback lives in the stream, which the state's list of peers keeps: holding the state
  // strongly from here would keep both alive for good.
  std::weak_ptr<TestServer::State> weak_state = state;
  ws.control_callback([weak_state, id, &ws](websocket::frame_type kind,
                                            beast::string_view payload) {
    auto state = weak_state.lock();
    if (!state) return;
    RecordedFrame f;
    f.peer = id;
    f.data = std::string(payload);
    if (kind == websocket::frame_type::ping) {
      f.kind = RecordedFrame::Kind::kPing;
    } else if (kind == websocket::frame_type::pong) {
      f.kind = RecordedFrame::Kind::kPong;
    } else {
      f.kind = RecordedFrame::Kind::kClose;
      f.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      if (ws.reason().code != websocket::close_code::none) f.close_code = ws.reason().code;
    }
    state->record([&] { state->frames.push_back(std::move(f)); });
  });
  auto [aec] = co_await ws.async_accept(req, kUseAwaitable);
  if (aec) co_return;

  bool stopping = false;
  state->record([&] {
    state->peers.push_back(peer);
    stopping = state->stopped;
  });
  // A server stopping while this upgrade finished has already closed the peers it knew of.
  if (stopping) peer->drop();
  auto writer = spawn_on(strand, peer->writer(), "test-server-ws-writer");
  if (state->ws.on_open) state->ws.on_open(peer);

  for (;;) {
    if (peer->stalled()) {
      co_await peer->wait_while_stalled();
      break;
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kUseAwaitable);
    if (ec) break;
    RecordedFrame f;
    f.peer = id;
    f.kind = ws.got_text() ? RecordedFrame::Kind::kText : RecordedFrame::Kind::kBinary;
    f.data = beast::buffers_to_string(buffer.data());
    const std::string text = f.data;
    const bool is_text = ws.got_text();
    state->record([&] { state->frames.push_back(std::move(f)); });
    if (is_text && state->ws.on_text) state->ws.on_text(peer, text);
  }
  peer->mark_closed();
  writer.stop();
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).close(ec);
  if (state->ws.on_close) state->ws.on_close(peer);
}

template <class Stream>
Awaitable<boost::system::error_code> write_reply(Stream& stream, const Reply& r, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(r.status);
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  res.keep_alive(keep_alive && !r.close_after && !r.end_abruptly);
  if (r.chunks.empty()) {
    if (r.declared_length) {
      // A head that promises more than is sent, then the partial body.
      res.content_length(*r.declared_length);
      http::response_serializer<http::string_body> sr(res);
      auto [hec, hn] = co_await http::async_write_header(stream, sr, kUseAwaitable);
      if (hec) co_return hec;
      auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(r.body), kUseAwaitable);
      co_return bec;
    }
    res.body() = r.body;
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kUseAwaitable);
    co_return ec;
  }
  res.chunked(true);
  http::response_serializer<http::string_body> sr(res);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kUseAwaitable);
  if (hec) co_return hec;
  for (const auto& c : r.chunks) {
    if (c.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, c.delay);
      co_await t.async_wait(kUseAwaitable);
    }
    if (c.data.empty()) continue;
    auto [cec, cn] = co_await asio::async_write(
        stream, http::make_chunk(asio::buffer(c.data)), kUseAwaitable);
    if (cec) co_return cec;
  }
  if (r.end_abruptly) co_return boost::system::error_code();
  auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(), kUseAwaitable);
  co_return lec;
}

template <class Stream>
Awaitable<void> serve_stream(std::shared_ptr<TestServer::State> state, Stream stream,
                             std::uint64_t id) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseAwaitable);
    if (ec) break;
    auto req = parser.release();
    ServerRequest sreq = to_server_request(req);
    state->record([&] { state->requests.push_back(sreq); });

    if (websocket::is_upgrade(req)) {
      std::optional<unsigned> refuse;
      if (state->ws.accept) {
        refuse = state->ws.accept(sreq);
      } else if (!state->ws.on_open && !state->ws.on_text) {
        refuse = 404;
      }
      if (!refuse) {
        co_await serve_websocket(state, std::move(stream), id, std::move(req), std::move(sreq));
        state->record([&] {
          ++state->closed;
          state->closers.erase(id);
        });
        co_return;
      }
      Reply r(*refuse, "upgrade refused");
      r.close_after = true;
      co_await write_reply(stream, r, false);
      break;
    }

    Reply reply = state->http ? state->http(sreq) : Reply(404, "not found");
    if (reply.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
      co_await t.async_wait(kUseAwaitable);
    }
    if (reply.close_without_answer) break;
    if (reply.never_answer) {
      // Stay silent; the read ends when the client gives up and closes.
      char sink[512];
      for (;;) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kUseAwaitable);
        if (rec) break;
      }
      break;
    }
    auto wec = co_await write_reply(stream, reply, req.keep_alive());
    if (wec || reply.end_abruptly || reply.close_after || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).close(ec);
  state->record([&] {
    ++state->closed;
    state->closers.erase(id);
  });
}

}  // namespace
}  // namespace zv::devnet
