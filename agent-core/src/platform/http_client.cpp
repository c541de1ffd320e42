/*
 * Sends HTTP requests over pooled TCP or TLS connections, follows redirects and returns the
 * response as a stream or as a whole. Control runs from get and post through send and open to
 * open_following, which calls exchange_once for each hop. The resulting Exchange owns the
 * connection and its parser while the body is read piece by piece. A connection goes back to the
 * pool once its body has been read to the end; a stream dropped earlier takes its connection with
 * it. Requests share the pool, the TLS context and the options through Impl, which an Exchange
 * keeps alive by shared_ptr.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "platform/detail/http_connection.h"
#include "platform/text.h"
#include "platform/timeout.h"
#include "platform/url.h"

namespace zv {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using detail::HttpConnection;
using detail::HttpRequestMsg;
using detail::HttpResponseParser;

namespace {

// The absolute URL a redirect's Location names, relative to `base`.
Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Error("invalid redirect location \"" + std::string(location) + "\"");
  boost::urls::url out;
  auto r = boost::urls::resolve(*b, *ref, out);
  if (!r) return Error("invalid redirect location \"" + std::string(location) + "\"");
  // Dot segments are not always removed by resolve; normalizing the re-parsed URL is.
  boost::urls::url again(out.buffer());
  again.normalize_path();
  return std::string(again.buffer());
}

std::string duration_text(std::chrono::milliseconds limit) {
  // Whole seconds are shown as such: 2000 gives "2s", while 1500 gives "1500ms".
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

Error timeout_error(std::chrono::milliseconds limit) {
  return Error("operation timed out after " + duration_text(limit), ErrorKind::kTimeout);
}

Error stall_error(std::chrono::milliseconds limit) {
  return Error("transfer stalled: nothing received for " + duration_text(limit),
               ErrorKind::kTimeout);
}

Error body_too_large(std::uint64_t limit) {
  return Error("response body larger than " + std::to_string(limit) + " bytes");
}

// A body limit the parser enforces, on the Content-Length and on the bytes read.
boost::optional<std::uint64_t> parser_limit(std::uint64_t limit) {
  // none switches the parser's check off; leaving body_limit uncalled would keep Beast's own
  // default limit instead.
  if (limit == HttpClient::kNoBodyLimit) return boost::none;
  return limit;
}

// Repeated names stay separate entries, so a response with two Set-Cookie fields yields two.
std::vector<HttpHeader> collect_headers(const http::response_header<>& h) {
  std::vector<HttpHeader> out;
  for (const auto& f : h) {
    out.push_back(HttpHeader{std::string(f.name_string()), std::string(f.value())});
  }
  return out;
}

}  // namespace

// Returns the first match, ignoring ASCII case, or null. The pointer refers into `headers` and is
// valid as long as that vector is not changed.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

Awaitable<Result<std::string>> HttpBodyStream::read_all(std::uint64_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::move(piece).error();
    if (!piece->has_value()) co_return out;
    // out never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a piece of 3 is more than the 2 left and fails before it is appended.
    if ((*piece)->size() > limit - out.size()) co_return body_too_large(limit);
    out += **piece;
  }
}

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(Executor e, Options o) : ex(std::move(e)), options(std::move(o)) {}

  Executor ex;
  Options options;
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;
  // Set inside the call_once at most once and kept: after a failed load of extra_ca_file, later
  // TLS connections get the same error without another try.
  std::optional<Error> tls_error;
  // Guards `idle` and the lists in it. It is never held across a co_await, so a slow peer cannot
  // block other requests here.
  std::mutex mutex;
  // Connections waiting for reuse, by the target's pool_key(). One that is serving a request is
  // not in here but owned by that request.
  std::map<std::string, std::vector<std::unique_ptr<HttpConnection>>> idle;
  std::atomic<std::size_t> opened{0};

  Result<ssl::context*> tls_context() {
    std::call_once(tls_once, [this] {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);
      if (!options.extra_ca_file.empty()) {
        ctx->load_verify_file(options.extra_ca_file, ec);
        if (ec) {
          tls_error = Error("loading certificate authorities from " + options.extra_ca_file)
                          .caused_by(ec.message());
        }
      }
      ctx->set_verify_mode(ssl::verify_peer);
      tls = std::move(ctx);
    });
    if (tls_error) return *tls_error;
    return tls.get();
  }

  std::unique_ptr<HttpConnection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    // Takes the connection given back last first. Those that have been closed, or have unexpected
    // data waiting, are dropped on the way, so null means that a new connection is needed.
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (conn->idle_and_open()) return conn;
    }
    return nullptr;
  }

  void give_back(const std::string& key, std::unique_ptr<HttpConnection> conn) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    // Above the limit the connection is not stored and closes when `conn` is destroyed; a limit of
    // 0 turns reuse off.
    if (list.size() < options.max_idle_per_host) list.push_back(std::move(conn));
  }

  Awaitable<Result<std::unique_ptr<HttpConnection>>> connect(const NetTarget& t) {
    if (t.tls) {
      auto ctx = tls_context();
      if (!ctx) co_return ctx.error();
      // Counted before the attempt, so failed connections are included in connections_opened().
      opened.fetch_add(1);
      co_return co_await detail::connect_tls(**ctx, t.host, t.port);
    }
    opened.fetch_add(1);
    co_return co_await detail::connect_plain(t.host, t.port);
  }
};

namespace {

// One response being read: the connection it arrived on, its parser and the client's deadline
// (none with a stall limit: each piece then has that long).
class Exchange final : public HttpBodyStream {
 public:
  Exchange(std::shared_ptr<HttpClient::Impl> impl, std::string pool_key,
           std::unique_ptr<HttpConnection> conn, std::unique_ptr<HttpResponseParser> parser,
           Clock::time_point deadline)
      : impl_(std::move(impl)),
        pool_key_(std::move(pool_key)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        deadline_(deadline),
        headers_(collect_headers(parser_->get().base())) {}

  [[nodiscard]] unsigned status() const override { return parser_->get().result_int(); }
  [[nodiscard]] const std::vector<HttpHeader>& headers() const override { return headers_; }

  Awaitable<Result<std::optional<std::string>>> next() override {
    // The connection is gone after the end of the body and also after a failure. Further calls
    // then return an empty optional, so a caller has to act on the error when it first appears.
    if (!conn_) co_return std::optional<std::string>();
    const auto stall = impl_->options.stall_timeout;
    // A positive stall limit starts anew for each piece, whatever the whole body takes. Otherwise
    // the piece gets what remains until deadline_: with 30s allowed and 12s used, 18s.
    Clock::duration limit = stall;
    if (stall.count() <= 0) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        conn_.reset();
        co_return timeout_error(impl_->options.timeout);
      }
      limit = deadline_ - now;
    }
    auto step = read_piece();
    auto r = co_await with_timeout(std::move(step), limit);
    if (!r) {
      // A response cut off midway leaves unread bytes on the connection, which the next request
      // would take for its answer, so it is dropped instead of pooled.
      conn_.reset();
      co_return stall.count() > 0 ? stall_error(stall) : timeout_error(impl_->options.timeout);
    }
    co_return std::move(*r);
  }

  // Reads and drops the rest of the body so that the connection can serve another request.
  Awaitable<Result<void>> discard() {
    for (;;) {
      auto piece = co_await next();
      if (!piece) co_return std::move(piece).error();
      if (!piece->has_value()) co_return Result<void>();
    }
  }

 private:
  Awaitable<Result<std::optional<std::string>>> read_piece() {
    // Chunk headers and trailers arrive as reads that carry no body bytes; keep reading until
    // there is body data or the message is complete.
    for (;;) {
      // Checked before reading: the last body bytes are returned as a piece of their own, and the
      // call after that lands here, releases the connection and reports the end.
      if (parser_->is_done()) {
        finish();
        co_return std::optional<std::string>();
      }
      if (!piece_) {
        // One buffer for the whole body, no larger than a body that says its length.
        const auto declared = parser_->content_length();
        // A declared length of 300 gives a buffer of 300 bytes, 1000000 gives kHttpReadBytes, and
        // the lower bound of 1 rules out an empty buffer. Without a declared length the full size
        // is used.
        piece_size_ = declared ? std::clamp<std::uint64_t>(*declared, 1, detail::kHttpReadBytes)
                               : detail::kHttpReadBytes;
        piece_ = std::make_unique_for_overwrite<char[]>(piece_size_);
      }
      // The parser moves data and size forward as it writes, so both are set again before each
      // read.
      auto& body = parser_->get().body();
      body.data = piece_.get();
      body.size = piece_size_;
      auto ec = co_await conn_->read_some(*parser_);
      if (ec) {
        conn_.reset();
        if (ec == http::error::body_limit) co_return body_too_large(impl_->options.max_body_bytes);
        co_return Error("reading response body").caused_by(detail::describe_error(ec));
      }
      // After the read, size is the room left over: 65536 minus 65036 means 500 body bytes. Zero
      // means the read held framing alone, and the loop goes on.
      const std::size_t n = piece_size_ - body.size;
      if (n > 0) co_return std::optional<std::string>(std::string(piece_.get(), n));
    }
  }

  void finish() {
    if (!conn_) return;
    if (parser_->keep_alive()) {
      // The move leaves conn_ null, which is how next() knows that the body is over.
      impl_->give_back(pool_key_, std::move(conn_));
    } else {
      conn_->close();
      conn_.reset();
    }
  }

  std::shared_ptr<HttpClient::Impl> impl_;
  std::string pool_key_;
  std::unique_ptr<HttpConnection> conn_;
  std::unique_ptr<HttpResponseParser> parser_;
  Clock::time_point deadline_;
  // Filled from parser_ in the constructor, so it must stay declared after parser_: members are
  // initialised in declaration order.
  std::vector<HttpHeader> headers_;
  std::unique_ptr<char[]> piece_;  // what the parser writes body bytes into
  std::size_t piece_size_ = 0;
};

HttpRequestMsg build_message(const HttpRequest& req, const NetTarget& t) {
  HttpRequestMsg msg;
  const auto verb = http::string_to_verb(req.method);
  // A method Beast has no verb for is sent as the caller's own text.
  if (verb == http::verb::unknown) {
    msg.method_string(req.method);
  } else {
    msg.method(verb);
  }
  msg.target(t.path);
  msg.version(11);
  msg.set(http::field::host, t.host_header);
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (iequals_ascii(h.name, "content-type")) has_content_type = true;
    // insert adds a field even when the name is already there, so repeated request headers all go
    // out; set would keep just the last one.
    msg.insert(h.name, h.value);
  }
  if (req.body) {
    if (!has_content_type) msg.set(http::field::content_type, req.content_type);
    msg.body() = *req.body;
    // Derives the message framing from the body, so it has to come after the body is assigned.
    msg.prepare_payload();
  }
  msg.keep_alive(true);
  return msg;
}

// Sends one request (no redirects) and reads the response header.
Awaitable<Result<std::unique_ptr<Exchange>>> exchange_once(std::shared_ptr<HttpClient::Impl> impl,
                                                           const HttpRequest& req,
                                                           Clock::time_point deadline) {
  auto target = parse_net_target(req.url, kHttpSchemes);
  if (!target) co_return std::move(target).error();
  const std::string key = target->pool_key();
  auto msg = build_message(req, *target);

  // A kept-alive connection may have been closed by the server just as we reuse it. The
  // request is then sent again, once, on a fresh connection, but only when the server cannot
  // have acted on it: nothing of it was written, or its method may be repeated (a registration
  // or an inference must never run twice) and no byte of an answer came back.
  const bool repeatable = req.method == "GET" || req.method == "HEAD" || req.method == "PUT" ||
                          req.method == "DELETE" || req.method == "OPTIONS";
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    std::unique_ptr<HttpConnection> conn;
    // Just the first attempt looks in the pool. The second always connects afresh, so a request
    // cannot run through a series of stale connections.
    if (attempt == 0) conn = impl->take_idle(key);
    if (conn) {
      reused = true;
    } else {
      auto fresh = co_await impl->connect(*target);
      if (!fresh) co_return std::move(fresh).error();
      conn = std::move(*fresh);
    }
    auto [ec, written] = co_await conn->write(msg);
    if (ec) {
      // On a reused connection a POST is repeated if no byte of it was written, but fails if some
      // were; a GET is repeated in both cases. A fresh connection's failure is final.
      if (reused && (written == 0 || repeatable)) continue;
      co_return Error("sending request").caused_by(detail::describe_error(ec));
    }
    auto parser = std::make_unique<HttpResponseParser>();
    // Set before the header is read, because a Content-Length above the limit already fails there,
    // with the body_limit error handled below.
    parser->body_limit(parser_limit(impl->options.max_body_bytes));
    ec = co_await conn->read_header(*parser);
    if (ec == http::error::body_limit) co_return body_too_large(impl->options.max_body_bytes);
    if (ec) {
      // The request has been written in full by now, so the method alone decides whether it may be
      // repeated, and any byte of an answer rules it out.
      if (reused && repeatable && !parser->got_some()) continue;
      co_return Error("reading response").caused_by(detail::describe_error(ec));
    }
    co_return std::make_unique<Exchange>(impl, key, std::move(conn), std::move(parser), deadline);
  }
  co_return Error("sending request").caused_by("connection closed by peer");
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Follows redirects; returns the final exchange with its header read.
Awaitable<Result<std::unique_ptr<Exchange>>> open_following(std::shared_ptr<HttpClient::Impl> impl,
                                                            HttpRequest req,
                                                            Clock::time_point deadline) {
  for (unsigned redirects = 0;; ++redirects) {
    // The same deadline is passed to each hop, so redirects do not extend the time allowed.
    // exchange_once holds `req` by reference, which is sound because it is awaited before `req`
    // changes.
    auto ex = co_await exchange_once(impl, req, deadline);
    if (!ex) co_return std::move(ex).error();
    const unsigned status = (*ex)->status();
    const std::string* location = nullptr;
    for (const auto& h : (*ex)->headers()) {
      if (iequals_ascii(h.name, "location")) {
        location = &h.value;
        break;
      }
    }
    // A redirect status without a Location is handed to the caller as an ordinary response.
    if (!is_redirect(status) || location == nullptr) co_return std::move(*ex);
    // With max_redirects at 3, up to four requests are sent, and a redirect in the fourth answer
    // is the error. At 0 the first redirect fails.
    if (redirects >= impl->options.max_redirects) co_return Error("too many redirects");
    // Decided before the body is drained, so a refused redirect costs no further reading.
    // `location` points into the exchange's headers, which live until the end of this round.
    auto next =
        follow_redirect(std::move(req), status, *location, impl->options.cross_origin_redirects);
    if (!next) co_return std::move(next).error();
    // Reading the body to its end returns the connection to the pool, where the next hop can pick
    // it up if it goes to the same origin.
    auto drained = co_await (*ex)->discard();
    if (!drained) co_return std::move(drained).error();
    req = std::move(*next);
  }
}

}  // namespace

Result<HttpRequest> follow_redirect(HttpRequest req, unsigned status, std::string_view location,
                                    bool cross_origin) {
  auto next_url = resolve_location(req.url, location);
  if (!next_url) return std::move(next_url).error();
  // Parsed while req.url is still the old address; it is replaced as the last step.
  auto from = parse_net_target(req.url, kHttpSchemes);
  auto to = parse_net_target(*next_url, kHttpSchemes);
  if (!to) return std::move(to).error();
  if (from && from->tls && !to->tls) return Error("redirect from https to http refused");
  // 303 turns any method into GET, 301 and 302 do so for POST alone, and 307 and 308 keep method
  // and body. This comes before the origin check: a POST answered by 303 may go on to another
  // origin without its body, while one answered by 307 is refused there.
  if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.reset();
    std::erase_if(req.headers, [](const HttpHeader& h) {
      return iequals_ascii(h.name, "content-type") || iequals_ascii(h.name, "content-length");
    });
  }
  // An old address that does not parse counts as another origin, the stricter of the two cases.
  if (!from || from->pool_key() != to->pool_key()) {
    if (!cross_origin) return Error("redirect to another origin refused");
    // A body (a password, a registration) is never sent on to another origin.
    if (req.body) return Error("redirect of a request body to another origin refused");
    // Credentials stay with the origin they were meant for.
    std::erase_if(req.headers, [](const HttpHeader& h) {
      return iequals_ascii(h.name, "authorization") || iequals_ascii(h.name, "cookie") ||
             iequals_ascii(h.name, "x-api-key") || iequals_ascii(h.name, "proxy-authorization");
    });
  }
  req.url = std::move(*next_url);
  return req;
}

HttpClient::HttpClient(Executor ex, Options options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClient::Options& HttpClient::options() const { return impl_->options; }
std::size_t HttpClient::connections_opened() const { return impl_->opened.load(); }

Awaitable<Result<std::unique_ptr<HttpBodyStream>>> HttpClient::open(HttpRequest request) {
  // Covers connecting, redirects and the header here, and without a stall limit also the body: a
  // header that arrives after 10s of 30s leaves 20s for reading.
  const auto deadline = Clock::now() + impl_->options.timeout;
  auto op = open_following(impl_, std::move(request), deadline);
  auto r = co_await with_timeout(std::move(op), impl_->options.timeout);
  // The outer result is empty when time ran out; the inner one carries the request's own failure.
  if (!r) co_return timeout_error(impl_->options.timeout);
  if (!*r) co_return std::move(*r).error();
  co_return std::unique_ptr<HttpBodyStream>(std::move(**r));
}

// A status such as 404 comes back as a response, not an error: errors stand for requests that
// could not be completed.
Awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto opened = co_await open(std::move(request));
  if (!opened) co_return std::move(opened).error();
  auto& stream = **opened;
  HttpResponse response;
  response.status = stream.status();
  response.headers = stream.headers();
  auto body = co_await stream.read_all();
  if (!body) co_return std::move(body).error();
  response.body = std::move(*body);
  co_return response;
}

Awaitable<Result<HttpResponse>> HttpClient::get(std::string url, std::vector<HttpHeader> headers) {
  HttpRequest req("GET", std::move(url));
  req.headers = std::move(headers);
  co_return co_await send(std::move(req));
}

Awaitable<Result<HttpResponse>> HttpClient::post(std::string url, std::string json_body,
                                                 std::vector<HttpHeader> headers) {
  HttpRequest req("POST", std::move(url));
  req.headers = std::move(headers);
  // A body that is set, even to an empty string, makes build_message add a content type unless
  // `headers` has one.
  req.body = std::move(json_body);
  co_return co_await send(std::move(req));
}

}  // namespace zv
