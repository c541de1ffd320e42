#pragma once

// HTTP/1.1 client over plain TCP and TLS. One overall time limit per client covers resolving,
// connecting, the TLS handshake, sending and reading the whole body (for a streamed body, up
// to its last chunk), unless a stall limit takes over once the headers are in. Connections are kept alive and reused per scheme, host and port, so a
// provider does not pay a TLS handshake per request. Safe for concurrent use from any strand.
// Abandoning a request (stopping the task that awaits it) closes its connection.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/runtime.h"

namespace zv {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  HttpRequest() {}  // NOLINT: see Note [g++ 12 aggregates]
  HttpRequest(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as is; Content-Type is `content_type` unless the headers name one.
  std::optional<std::string> body;
  std::string content_type = "application/json";
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The first header of that name (compared without regard to case).
  [[nodiscard]] const std::string* header(std::string_view name) const;
  [[nodiscard]] bool is_success() const { return status >= 200 && status < 300; }
};

// A response whose body is read piece by piece, as the server sends it.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  [[nodiscard]] virtual unsigned status() const = 0;
  [[nodiscard]] virtual const std::vector<HttpHeader>& headers() const = 0;
  // The next piece of the body; nullopt at its end. Pieces follow the network's chunking, not
  // the body's lines.
  virtual Awaitable<Result<std::optional<std::string>>> next() = 0;
  // Reads the rest of the body into one text; more than `limit` bytes fail it with "response
  // body larger than N bytes" (on top of the client's own limit).
  Awaitable<Result<std::string>> read_all(
      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
};

// The request that follows a redirect of `request` answered with `status` (a 3xx) and
// `location` (resolved against the request's URL). A 303, and a 301 or 302 of a POST, become a
// GET without a body. Refused with an error: a location that is not an http(s) URL with a host,
// https to http, another origin (scheme, host or port) unless `cross_origin`, and a request body
// for another origin. Credentials never go to another origin.
Result<HttpRequest> follow_redirect(HttpRequest request, unsigned status, std::string_view location,
                                    bool cross_origin);

class HttpClient {
 public:
  // No limit on a body's size: for a body streamed to disk, or read line by line under a
  // line cap of the reader's own.
  static constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    std::chrono::milliseconds timeout{30'000};
    // A PEM file of certificate authorities trusted besides the system's (tests use it).
    std::string extra_ca_file;
    unsigned max_redirects = 10;
    // Whether a redirect may lead to another origin (scheme, host or port). Either way a
    // redirect never leads from https to http, never carries a request body to another origin
    // (a 307 or 308 of a request with one fails there), and leaves credentials behind. Clients
    // of the backend set it to false: its answers never send the node elsewhere.
    bool cross_origin_redirects = true;
    std::size_t max_idle_per_host = 32;
    // The largest response body this client reads, whole or piece by piece. A longer one
    // fails its request with "response body larger than N bytes": at once when its
    // Content-Length says so, else when the byte past the limit arrives. The default suits
    // the backend's answers and the engine's small ones.
    std::uint64_t max_body_bytes = std::uint64_t{4} << 20;
    // When set, `timeout` covers a request only up to its answer's headers, and the body may
    // take as long as it needs as long as each piece arrives within this limit of the one
    // before: a large download fails when it stalls, not when it is slow. The error is
    // "transfer stalled: nothing received for N".
    std::chrono::milliseconds stall_timeout{0};
  };

  explicit HttpClient(Executor ex, Options options = Options());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response. A non-2xx status is not an error here.
  Awaitable<Result<HttpResponse>> send(HttpRequest request);
  // Sends the request and returns once the status line and headers are in.
  Awaitable<Result<std::unique_ptr<HttpBodyStream>>> open(HttpRequest request);

  Awaitable<Result<HttpResponse>> get(std::string url, std::vector<HttpHeader> headers = {});
  Awaitable<Result<HttpResponse>> post(std::string url, std::string json_body,
                                       std::vector<HttpHeader> headers = {});

  [[nodiscard]] const Options& options() const;
  // Connections opened so far (for tests and benchmarks of connection reuse).
  [[nodiscard]] std::size_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv
