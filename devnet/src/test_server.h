#pragma once

// In-process HTTP(S) and WebSocket server on 127.0.0.1 for tests, benchmarks and the
// development network. Every answer is scripted by a handler; every connection, request and
// WebSocket frame is recorded, and tests wait for recorded events with a deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/runtime.h"

namespace zv::devnet {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<HttpHeader> headers;
  std::string body;
  [[nodiscard]] const std::string* header(std::string_view name) const;
  // The value of one query parameter (not percent-decoded), if present.
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

struct Chunk {
  std::chrono::milliseconds delay{0};
  std::string data;
};

struct Reply {
  Reply() {}  // NOLINT: see Note [g++ 12 aggregates]
  Reply(unsigned s, std::string b) : status(s), body(std::move(b)) {}
  static Reply json(unsigned status, std::string body);

  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // When not empty, the body is sent with chunked encoding, one piece after each delay.
  std::vector<Chunk> chunks;
  // A Content-Length that does not match the body (to send a truncated body).
  std::optional<std::size_t> declared_length;
  // After the body (or its chunks) the connection is closed without ending the message.
  bool end_abruptly = false;
  std::chrono::milliseconds delay{0};
  bool never_answer = false;           // keeps the connection open and silent
  bool close_without_answer = false;   // drops the connection after reading the request
  bool close_after = false;            // "Connection: close" and close after the answer
};

using HttpHandler = std::function<Reply(const ServerRequest&)>;

// A server-side WebSocket peer. Thread-safe: every method queues work on the connection.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  [[nodiscard]] virtual std::uint64_t id() const = 0;
  [[nodiscard]] virtual const ServerRequest& request() const = 0;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping(std::string payload) = 0;
  // Sends a Close frame with this code and reason, then waits for the client's.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Ends the TCP connection without a Close frame.
  virtual void drop() = 0;
  // Stops reading the connection from the next message on (at once when called before the
  // first): Pings go unanswered, nothing the client sends is seen, and its writes back up
  // once the buffers are full, as with a backend that hangs or a connection that went
  // half-open. It lasts until the connection is dropped or the server stops.
  virtual void stall() = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
};

struct WsHooks {
  // Decides whether an upgrade request is accepted: nullopt accepts it, a status refuses it.
  std::function<std::optional<unsigned>(const ServerRequest&)> accept;
  std::function<void(const std::shared_ptr<WsPeer>&)> on_open;
  std::function<void(const std::shared_ptr<WsPeer>&, const std::string& text)> on_text;
  std::function<void(const std::shared_ptr<WsPeer>&)> on_close;
};

struct RecordedFrame {
  enum class Kind : std::uint8_t { kText, kBinary, kPing, kPong, kClose };
  std::uint64_t peer = 0;
  Kind kind = Kind::kText;
  std::string data;  // for kClose: the reason
  std::optional<std::uint16_t> close_code;
};

// A self-signed authority and a server certificate it issued for localhost and 127.0.0.1.
struct TestCertificate {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::string ca_file;  // the authority written to a temporary file, for HttpClient::Options
  // Issues a certificate for `hosts` (DNS names or IP addresses) signed by a new authority.
  static TestCertificate generate(const std::vector<std::string>& hosts = {"localhost",
                                                                          "127.0.0.1"});
};

class TestServer {
 public:
  struct Options {
    Options() {}                         // NOLINT: see Note [g++ 12 aggregates]
    std::optional<TestCertificate> tls;  // serve https/wss with this certificate
    std::uint16_t port = 0;              // 0: any free port
    // The id of the first connection; a server that takes over from another on the same port
    // goes on from the last one's ids, so that records of both never mix.
    std::uint64_t first_connection_id = 1;
    std::string bind_address = "127.0.0.1";
  };

  TestServer(Executor ex, HttpHandler http, WsHooks ws = WsHooks(), Options options = Options());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https).
  [[nodiscard]] std::string base_url() const;
  // "ws://127.0.0.1:PORT" (or wss).
  [[nodiscard]] std::string ws_base_url() const;

  // Stops accepting and closes every connection.
  void stop();

  // What the server saw so far.
  [[nodiscard]] std::vector<ServerRequest> requests() const;
  [[nodiscard]] std::vector<RecordedFrame> frames() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t connections_closed() const;
  [[nodiscard]] std::vector<std::shared_ptr<WsPeer>> ws_peers() const;

  // Blocks until `done()` holds (checked after every recorded event) or the time is up.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::devnet
