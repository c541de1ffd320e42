#include "platform/url.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono;

TEST(Url, TargetsOfHttpAndWebSocketAddresses) {
  struct Case {
    std::string_view url;
    const UrlSchemes* schemes;
    std::string_view want;  // "tls host port host_header path", or the error text
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/v1?x=1", &kHttpSchemes,
       "0 127.0.0.1 8080 127.0.0.1:8080 /api/v1?x=1"},
      {"HTTPS://Example.com", &kHttpSchemes, "1 Example.com 443 Example.com /"},
      {"https://example.com:443/a", &kHttpSchemes, "1 example.com 443 example.com /a"},
      {"http://[::1]:9/", &kHttpSchemes, "0 ::1 9 [::1]:9 /"},
      {"wss://node.example/ws?apiKey=k", &kWsSchemes,
       "1 node.example 443 node.example /ws?apiKey=k"},
      {"ws://h:80", &kWsSchemes, "0 h 80 h /"},
      {"ftp://h/", &kHttpSchemes, "unsupported URL scheme \"ftp\""},
      {"http://h/", &kWsSchemes, "unsupported WebSocket URL scheme \"http\""},
      {"http:///path", &kHttpSchemes, "URL has no host"},
      {"not a url", &kWsSchemes, "invalid WebSocket URL"},
      // What follows the host must be a port and a path, not whatever the parser lets by.
      {"http://127.0.0.1:40347:/api/tags", &kHttpSchemes, "invalid URL"},
      {"http://h:4x/api", &kHttpSchemes, "invalid URL"},
      {"ws://h:0/", &kWsSchemes, "invalid WebSocket URL"},
      {"http://h:65536/", &kHttpSchemes, "invalid URL"},
      {"http://h:65535", &kHttpSchemes, "0 h 65535 h:65535 /"},
      {"http://h:0080/x", &kHttpSchemes, "0 h 80 h /x"},
      // A user before the host is refused; an "@" in the path is only a character there.
      {"https://op:pw@h/", &kHttpSchemes, "URL must not hold a user name or password"},
      {"wss://op@h/ws", &kWsSchemes, "WebSocket URL must not hold a user name or password"},
      {"http://h/a@b", &kHttpSchemes, "0 h 80 h /a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    auto t = parse_net_target(c.url, *c.schemes);
    if (t) {
      EXPECT_EQ(
          (t->tls ? "1 " : "0 ") + t->host + " " + t->port + " " + t->host_header + " " + t->path,
          c.want);
    } else {
      EXPECT_EQ(t.error().top(), c.want);
    }
  }
  EXPECT_EQ(parse_net_target("https://h:8443/x", kHttpSchemes)->pool_key(), "https://h:8443");
}

}  // namespace
}  // namespace zv
