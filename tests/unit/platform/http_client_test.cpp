#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "devnet/src/connect_proxy.h"
#include "devnet/src/test_server.h"
#include "platform/channel.h"
#include "platform/task.h"
#include "platform/timeout.h"
#include "tests/support/proxy_env.h"
#include "tests/support/refused_address.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::Chunk;
using devnet::Reply;
using devnet::ServerRequest;
using devnet::TestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  Runtime rt;

  HttpClient::Options limit(std::chrono::milliseconds ms) {
    HttpClient::Options o;
    o.timeout = ms;
    return o;
  }
};

TEST_F(HttpClientTest, SendsOnlyTheHeadersItIsGivenAndReadsStatusAndBody) {
  TestServer server(rt.executor(), [](const ServerRequest& r) {
    return Reply::json(201, R"({"method":")" + r.method + R"(","body":)" +
                                (r.body.empty() ? "null" : r.body) + "}");
  });
  HttpClient client(rt.executor());
  auto res = rt.block_on(
      client.post(server.base_url() + "/api/v1/x", R"({"a":1})", {{"Authorization", "Bearer t"}}));
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->status, 201u);
  EXPECT_EQ(res->body, R"({"method":"POST","body":{"a":1}})");
  ASSERT_NE(res->header("content-type"), nullptr);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : reqs[0].headers) names.push_back(h.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
  EXPECT_EQ(*reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].target, "/api/v1/x");
}

// Bodies around the size of one socket read and one body piece, whole or in uneven chunks: every
// byte arrives in order, and the connection then serves the next request (nothing of one answer
// is left behind for the next).
TEST_F(HttpClientTest, ABodyLargerThanOneReadArrivesWholeAndItsConnectionServesTheNext) {
  const auto text = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  };
  const std::size_t sizes[] = {65'535, 65'536, 65'537, 3 * 65'536 + 7, 1'000'003};
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : sizes) {
      const std::string body = text(size);
      TestServer server(rt.executor(), [&](const ServerRequest& r) {
        if (r.path == "/next") return Reply(200, "next");
        if (!chunked) return Reply(200, body);
        Reply reply;
        for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 + 11) {
          reply.chunks.push_back(Chunk{0ms, body.substr(at, piece)});
        }
        return reply;
      });
      HttpClient client(rt.executor());
      const auto name = std::to_string(size) + (chunked ? " chunked" : "");
      auto big = rt.block_on(client.get(server.base_url() + "/big"));
      ASSERT_TRUE(big.ok()) << name << ": " << big.error().chain();
      EXPECT_TRUE(big->body == body) << name << ": " << big->body.size() << " bytes";
      auto next = rt.block_on(client.get(server.base_url() + "/next"));
      ASSERT_TRUE(next.ok()) << name << ": " << next.error().chain();
      EXPECT_EQ(next->body, "next") << name;
      EXPECT_EQ(client.connections_opened(), 1u) << name;
    }
  }
}

TEST_F(HttpClientTest, ReusesKeptAliveConnectionsAndRecoversWhenTheServerClosedThem) {
  int n = 0;
  TestServer server(rt.executor(), [&n](const ServerRequest&) {
    Reply r(200, "ok");
    r.close_after = ++n == 3;  // the third answer ends its connection
    return r;
  });
  HttpClient client(rt.executor());
  for (int i = 0; i < 5; ++i) {
    auto res = rt.block_on(client.get(server.base_url() + "/"));
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().chain();
    EXPECT_EQ(res->body, "ok");
  }
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(client.connections_opened(), 2u);
}

// A reused connection that ends after the server read the request, with no answer: a GET is
// sent again on a fresh connection, a POST (a registration, an inference) never runs twice.
TEST_F(HttpClientTest, OnlyRepeatableRequestsAreSentAgainAfterAReusedConnectionEnds) {
  std::mutex mutex;
  std::map<std::string, int> seen;
  TestServer server(rt.executor(), [&](const ServerRequest& r) {
    std::lock_guard lock(mutex);
    Reply reply(200, r.method + " " + r.path);
    reply.close_without_answer = r.path != "/warm" && ++seen[r.method + " " + r.path] == 1;
    return reply;
  });
  HttpClient client(rt.executor());
  auto warm = [&] {
    auto res = rt.block_on(client.get(server.base_url() + "/warm"));
    ASSERT_TRUE(res.ok()) << res.error().chain();
  };
  warm();
  auto post = rt.block_on(client.post(server.base_url() + "/register", "{}"));
  EXPECT_FALSE(post.ok());
  warm();
  auto get = rt.block_on(client.get(server.base_url() + "/list"));
  ASSERT_TRUE(get.ok()) << get.error().chain();
  EXPECT_EQ(get->body, "GET /list");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen["POST /register"], 1);
  EXPECT_EQ(seen["GET /list"], 2);
}

TEST_F(HttpClientTest, ARefusedPortFailsAtOnce) {
  const std::string refused = testing::refused_base_url(rt.executor());
  HttpClient client(rt.executor(), limit(30s));
  const auto start = Clock::now();
  auto res = rt.block_on(client.get(refused + "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(res.error().chain().find("connection refused"), std::string::npos)
      << res.error().chain() << res.error().chain();
  EXPECT_FALSE(res.error().is_timeout());
}

TEST_F(HttpClientTest, OverallLimitCoversSilentServersAndStalledBodies) {
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"never answers",
       [] {
         Reply r;
         r.never_answer = true;
         return r;
       }()},
      {"stalls mid-body",
       [] {
         Reply r;
         r.chunks = {Chunk{0ms, "first part"}, Chunk{60s, "never sent in time"}};
         return r;
       }()},
  };
  for (const auto& c : cases) {
    TestServer server(rt.executor(), [&](const ServerRequest&) { return c.reply; });
    HttpClient client(rt.executor(), limit(300ms));
    const auto start = Clock::now();
    auto res = rt.block_on(client.get(server.base_url() + "/slow"));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(res.error().is_timeout()) << c.name << ": " << res.error().chain();
    EXPECT_GE(took, 290ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

// With a stall limit, the overall limit ends at the headers: a body may take as long as it
// needs while each piece comes within the stall limit of the one before, and fails once one
// does not, with a text that says so.
TEST_F(HttpClientTest, AStallLimitLetsALongBodyRunAndFailsOneThatStops) {
  Reply slow;
  for (int i = 0; i < 8; ++i)
    slow.chunks.push_back(Chunk{80ms, "piece " + std::to_string(i) + ";"});
  Reply stops;
  stops.chunks = {Chunk{0ms, "first part"}, Chunk{60s, "never sent in time"}};
  Reply silent;
  silent.never_answer = true;
  const struct {
    const char* name;
    Reply reply;
    const char* error;  // empty: the whole body arrives
  } cases[] = {
      {"slow but steady", slow, ""},
      {"stops mid-body", stops, "transfer stalled: nothing received for 250ms"},
      {"never answers", silent, "operation timed out after 200ms"},
  };
  for (const auto& c : cases) {
    TestServer server(rt.executor(), [&](const ServerRequest&) { return c.reply; });
    HttpClient::Options o = limit(200ms);
    o.stall_timeout = 250ms;
    HttpClient client(rt.executor(), o);
    auto res = rt.block_on(client.get(server.base_url() + "/file"));
    if (*c.error == '\0') {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().chain();
      EXPECT_EQ(res->body.size(), 64u) << c.name;  // 640 ms in all, over the 200 ms limit
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(res.error().is_timeout()) << c.name;
    EXPECT_NE(res.error().chain().find(c.error), std::string::npos)
        << c.name << ": " << res.error().chain();
  }
}

Awaitable<Result<std::vector<std::string>>> read_pieces(HttpClient* client, std::string url) {
  auto opened = co_await client->open(HttpRequest("GET", std::move(url)));
  if (!opened) co_return std::move(opened).error();
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = co_await (*opened)->next();
    if (!piece) co_return std::move(piece).error();
    if (!piece->has_value()) co_return pieces;
    pieces.push_back(std::move(**piece));
  }
}

TEST_F(HttpClientTest, StreamsTheBodyAsItArrivesAndReportsAConnectionCutMidBody) {
  TestServer server(rt.executor(), [](const ServerRequest& r) {
    Reply reply;
    reply.chunks = {Chunk{0ms, "{\"status\":\"pull"}, Chunk{30ms, "ing\"}\n{\"completed\":"},
                    Chunk{30ms, "5}\n"}};
    reply.end_abruptly = r.path == "/cut";
    return reply;
  });
  HttpClient client(rt.executor());
  auto pieces = rt.block_on(read_pieces(&client, server.base_url() + "/pull"));
  ASSERT_TRUE(pieces.ok()) << pieces.error().chain();
  EXPECT_EQ(pieces->size(), 3u);
  std::string joined;
  for (const auto& p : *pieces) joined += p;
  EXPECT_EQ(joined, "{\"status\":\"pulling\"}\n{\"completed\":5}\n");

  auto cut = rt.block_on(read_pieces(&client, server.base_url() + "/cut"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().top(), "reading response body");

  // A Content-Length that promises more than arrives is an error too, not a short body.
  TestServer truncated(rt.executor(), [](const ServerRequest&) {
    Reply r(200, "{\"partial\":");
    r.declared_length = 100;
    r.end_abruptly = true;
    return r;
  });
  auto res = rt.block_on(client.get(truncated.base_url() + "/"));
  ASSERT_FALSE(res.ok());
}

TEST_F(HttpClientTest, ABodyOverTheLimitFailsItsRequestAndNothingElse) {
  const std::string kilobyte(1000, 'x');
  const struct {
    const char* name;
    Reply reply;
    bool fits;
  } cases[] = {
      {"exactly the limit", Reply(200, kilobyte), true},
      // Judged by the header alone: the server never sends the gigabyte it announces, and the
      // client does not wait for it.
      {"announced too long",
       [&] {
         Reply r(200, "x");
         r.declared_length = std::size_t{1} << 30;
         return r;
       }(),
       false},
      {"chunked past the limit",
       [&] {
         Reply r;
         r.chunks = {Chunk{0ms, kilobyte}, Chunk{0ms, "y"}};
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    TestServer server(rt.executor(), [&](const ServerRequest& r) {
      return r.path == "/small" ? Reply(200, "ok") : c.reply;
    });
    HttpClient::Options o = limit(30s);
    o.max_body_bytes = 1000;
    HttpClient client(rt.executor(), o);
    const auto start = Clock::now();
    auto res = rt.block_on(client.get(server.base_url() + "/big"));
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
    if (c.fits) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().chain();
      EXPECT_EQ(res->body.size(), 1000u) << c.name;
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().chain(), "response body larger than 1000 bytes") << c.name;
      // Streamed, the same body fails at the same point.
      auto pieces = rt.block_on(read_pieces(&client, server.base_url() + "/big"));
      ASSERT_FALSE(pieces.ok()) << c.name;
      EXPECT_EQ(pieces.error().chain(), "response body larger than 1000 bytes") << c.name;
    }
    // The client goes on serving.
    auto small = rt.block_on(client.get(server.base_url() + "/small"));
    ASSERT_TRUE(small.ok()) << c.name << ": " << small.error().chain();
    EXPECT_EQ(small->body, "ok");
  }

  // A reader's own limit below the client's.
  TestServer server(rt.executor(), [&](const ServerRequest&) { return Reply(200, kilobyte); });
  HttpClient client(rt.executor());
  auto read = rt.block_on([&]() -> Awaitable<Result<std::string>> {
    auto opened = co_await client.open(HttpRequest("GET", server.base_url() + "/"));
    if (!opened) co_return std::move(opened).error();
    co_return co_await (*opened)->read_all(999);
  }());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().chain(), "response body larger than 999 bytes");
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTen) {
  TestServer server(rt.executor(), [](const ServerRequest& r) {
    if (r.path == "/loop") {
      Reply x(302, "");
      x.headers.push_back({"Location", "/loop"});
      return x;
    }
    if (r.path.starts_with("/hop/")) {
      int left = std::stoi(r.path.substr(5));
      Reply x(left == 0 ? 303 : 307, "");
      x.headers.push_back(
          {"Location", left == 0 ? "../end?q=1" : "/hop/" + std::to_string(left - 1)});
      return x;
    }
    return Reply(200, r.method + " " + r.target + " " + r.body);
  });
  HttpClient client(rt.executor());
  auto res = rt.block_on(client.post(server.base_url() + "/hop/9", "{}"));
  ASSERT_TRUE(res.ok()) << res.error().chain();
  // 307 keeps the method and body; the final 303 turns it into a GET.
  EXPECT_EQ(res->body, "GET /end?q=1 ");
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(server.requests()[9].method, "POST");
  EXPECT_EQ(server.requests()[9].body, "{}");

  auto loop = rt.block_on(client.get(server.base_url() + "/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().top(), "too many redirects");
}

// Redirects to another origin: credentials stay behind, a request body never follows, a client
// of the backend follows none, and nothing leads from https to http.
TEST_F(HttpClientTest, RedirectsNeverCarrySecretsElsewhereNorFromHttpsToHttp) {
  TestServer elsewhere(rt.executor(),
                       [](const ServerRequest& r) { return Reply(200, r.method + " " + r.body); });
  const std::string target = elsewhere.base_url() + "/landing";
  auto redirecting = [target](const ServerRequest& r) {
    Reply x(r.path == "/temporary" ? 307 : 302, "");
    x.headers.push_back({"Location", target});
    return x;
  };
  TestServer origin(rt.executor(), redirecting);
  const auto cert = devnet::TestCertificate::generate();
  TestServer::Options secure_options;
  secure_options.tls = cert;
  TestServer secure(rt.executor(), redirecting, {}, secure_options);

  HttpClient::Options same_origin;
  same_origin.cross_origin_redirects = false;
  HttpClient::Options trusting;
  trusting.extra_ca_file = cert.ca_file;
  struct Case {
    const char* name;
    HttpClient::Options options;
    std::string method;
    std::string url;
    std::optional<std::string> body;
    std::string outcome;  // the final body, or the error
  };
  const Case cases[] = {
      {"a GET follows without its credentials", HttpClient::Options(), "GET",
       origin.base_url() + "/moved", std::nullopt, "GET "},
      {"a POST turned into a GET by a 302 follows without its body", HttpClient::Options(), "POST",
       origin.base_url() + "/moved", "password", "GET "},
      {"a 307 would re-send the body", HttpClient::Options(), "POST",
       origin.base_url() + "/temporary", "password",
       "redirect of a request body to another origin refused"},
      {"a client of the backend follows no redirect elsewhere", same_origin, "GET",
       origin.base_url() + "/moved", std::nullopt, "redirect to another origin refused"},
      {"https never leads to http", trusting, "GET", secure.base_url() + "/moved", std::nullopt,
       "redirect from https to http refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen_before = elsewhere.requests().size();
    HttpClient client(rt.executor(), c.options);
    HttpRequest req(c.method, c.url);
    req.headers = {{"Authorization", "Bearer secret"}, {"x-api-key", "node-key"}};
    req.body = c.body;
    auto res = rt.block_on(client.send(std::move(req)));
    const auto seen = elsewhere.requests();
    if (res.ok()) {
      EXPECT_EQ(res->body, c.outcome);
      ASSERT_EQ(seen.size(), seen_before + 1);
      EXPECT_EQ(seen.back().header("authorization"), nullptr);
      EXPECT_EQ(seen.back().header("x-api-key"), nullptr);
    } else {
      EXPECT_EQ(res.error().top(), c.outcome);
      EXPECT_EQ(seen.size(), seen_before);
    }
  }
}

Awaitable<bool> race_out(HttpClient* client, std::string url) {
  auto request = client->get(std::move(url));
  auto r = co_await with_timeout(std::move(request), 50ms);
  co_return r.has_value();
}

TEST_F(HttpClientTest, ARacedOutRequestClosesItsConnection) {
  TestServer server(rt.executor(), [](const ServerRequest&) {
    Reply r;
    r.never_answer = true;
    return r;
  });
  HttpClient client(rt.executor());
  EXPECT_FALSE(rt.block_on(race_out(&client, server.base_url() + "/")));
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed() == 1; }));
}

TEST_F(HttpClientTest, TlsVerifiesTheChainAndTheHostName) {
  auto good = devnet::TestCertificate::generate({"localhost", "127.0.0.1"});
  auto other = devnet::TestCertificate::generate({"elsewhere.test"});
  auto handler = [](const ServerRequest&) { return Reply(200, "secure"); };
  TestServer::Options good_opts;
  good_opts.tls = good;
  TestServer good_server(rt.executor(), handler, {}, good_opts);
  TestServer::Options other_opts;
  other_opts.tls = other;
  TestServer wrong_host(rt.executor(), handler, {}, other_opts);

  HttpClient::Options trusting;
  trusting.extra_ca_file = good.ca_file;
  HttpClient client(rt.executor(), trusting);
  auto ok = rt.block_on(client.get(good_server.base_url() + "/"));
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->body, "secure");
  auto by_name =
      rt.block_on(client.get("https://localhost:" + std::to_string(good_server.port()) + "/"));
  EXPECT_TRUE(by_name.ok()) << by_name.error().chain();

  HttpClient::Options trusting_other;
  trusting_other.extra_ca_file = other.ca_file;
  HttpClient other_client(rt.executor(), trusting_other);
  auto mismatch = rt.block_on(other_client.get(wrong_host.base_url() + "/"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().chain().find("TLS handshake"), std::string::npos);

  HttpClient system_only(rt.executor());
  auto unknown_ca = rt.block_on(system_only.get(good_server.base_url() + "/"));
  ASSERT_FALSE(unknown_ca.ok());
  EXPECT_NE(unknown_ca.error().chain().find("TLS handshake"), std::string::npos);
  std::remove(good.ca_file.c_str());
  std::remove(other.ca_file.c_str());
}

Awaitable<int> many_at_once(HttpClient* client, std::string url, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = Channel<bool>::create(ex);
  auto one = [](HttpClient* c, std::string u, Channel<bool>::Sender out) -> Awaitable<void> {
    auto r = co_await c->get(std::move(u));
    out.push(r.ok() && r->body == "ok");
  };
  for (int i = 0; i < n; ++i) spawn(ex, one(client, url, tx));
  tx.reset();
  int good = 0;
  while (auto v = co_await rx.recv()) good += *v ? 1 : 0;
  co_return good;
}

// Behind a proxy: plain and TLS destinations go through CONNECT tunnels, TLS is verified
// against the destination's own name (which only the proxy resolves here), the proxy's
// credentials are used and never quoted, loopback is reached directly, and an unusable proxy
// fails its connections instead of being gone around.
TEST_F(HttpClientTest, ReachesDestinationsThroughAConnectProxy) {
  testing::ScopedProxyEnvironment env({});
  auto cert = devnet::TestCertificate::generate({"backend.test"});
  auto handler = [](const ServerRequest& r) { return Reply(200, "via " + r.path); };
  TestServer plain(rt.executor(), handler);
  TestServer::Options tls_opts;
  tls_opts.tls = cert;
  TestServer secure(rt.executor(), handler, {}, tls_opts);
  devnet::ConnectProxy::Options po;
  po.user = "node";
  po.password = "s3cret:pw";
  po.names = {{"backend.test", "127.0.0.1"}};
  devnet::ConnectProxy proxy(rt.executor(), po);
  auto use_proxy = [](const std::string& url) {
    testing::ScopedProxyEnvironment::set({{"https_proxy", url}, {"http_proxy", url}});
  };
  // The password's ":" travels percent-encoded in the address.
  const std::string with_user = "http://node:s3cret%3Apw@127.0.0.1:" + std::to_string(proxy.port());
  use_proxy(with_user);
  HttpClient::Options o;
  o.extra_ca_file = cert.ca_file;
  HttpClient client(rt.executor(), o);
  const std::string plain_url = "http://backend.test:" + std::to_string(plain.port()) + "/a";
  const std::string secure_url = "https://backend.test:" + std::to_string(secure.port()) + "/b";
  auto got = rt.block_on(client.get(plain_url));
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(got->body, "via /a");
  got = rt.block_on(client.get(secure_url));
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(got->body, "via /b");
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].target, "backend.test:" + std::to_string(plain.port()));
  EXPECT_EQ(tunnels[1].target, "backend.test:" + std::to_string(secure.port()));
  for (const auto& t : tunnels) EXPECT_TRUE(t.authorized && t.status == 200) << t.target;

  // Loopback destinations never go through the proxy.
  got = rt.block_on(client.get(plain.base_url() + "/direct"));
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(proxy.tunnels().size(), 2u);

  // A wrong password, and none: refused with the proxy's reason, the password never quoted.
  for (const std::string& url :
       {"http://node:wrong@127.0.0.1:" + std::to_string(proxy.port()), proxy.url()}) {
    use_proxy(url);
    HttpClient fresh(rt.executor(), o);
    auto refused = rt.block_on(fresh.get(secure_url));
    ASSERT_FALSE(refused.ok()) << url;
    const std::string chain = refused.error().chain();
    EXPECT_NE(chain.find("through the proxy http://127.0.0.1:" + std::to_string(proxy.port()) +
                         ": the proxy refused the tunnel: 407 Proxy Authentication Required"),
              std::string::npos)
        << chain;
    EXPECT_EQ(chain.find("wrong"), std::string::npos) << chain;
  }

  // An unusable proxy fails the connections it was meant for; it is not gone around.
  use_proxy("socks5://127.0.0.1:" + std::to_string(proxy.port()));
  HttpClient unusable(rt.executor(), o);
  auto failed = rt.block_on(unusable.get(secure_url));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().chain().find("https_proxy is unusable"), std::string::npos)
      << failed.error().chain();
  std::remove(cert.ca_file.c_str());
}

TEST_F(HttpClientTest, IsSafeForConcurrentRequestsFromManyStrands) {
  TestServer server(rt.executor(), [](const ServerRequest&) { return Reply(200, "ok"); });
  HttpClient client(rt.executor());
  EXPECT_EQ(rt.block_on(many_at_once(&client, server.base_url() + "/", 40)), 40);
  EXPECT_LE(client.connections_opened(), 40u);
}

}  // namespace
}  // namespace zv
