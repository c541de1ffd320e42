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

// An address reaches a log line or an error without what stands before an "@" in its
// authority, whether it parses or not: a password hides as well in one that does not.
TEST(Url, AddressesAreShownWithoutUserInformationWhetherTheyParseOrNot) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://bob:hun ter2@127.0.0.1:11500", "http://127.0.0.1:11500"},
      {"http://bob:hunter2%@127.0.0.1:11500/api", "http://127.0.0.1:11500/api"},
      {"https://op:pw@api.example.test/v1?x=1", "https://api.example.test/v1?x=1"},
      {"ws://a@b@host:6000/ws", "ws://host:6000/ws"},
      {"bob:pw@host:1/x", "host:1/x"},
      {"https://example.test/a@b", "https://example.test/a@b"},  // "@" in the path only
      {"https://example.test?who=a@b", "https://example.test?who=a@b"},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_for_display(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace zv
