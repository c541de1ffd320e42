#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace zv {
namespace {

TEST(Proxy, AddressesAreReadWithTheirCredentialsAndUnusableOnesRefused) {
  const struct {
    const char* value;
    const char* host;  // nullptr: refused
    const char* port;
    const char* authorization;
    const char* error;
  } cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", "3128", "", ""},
      {"proxy.corp:8080", "proxy.corp", "8080", "", ""},
      {"http://proxy.corp", "proxy.corp", "80", "", ""},
      {"http://proxy.corp:3128/", "proxy.corp", "3128", "", ""},
      {"HTTP://[fd00::1]:3128", "fd00::1", "3128", "", ""},
      // "user:pa ss@" percent-encoded, and a password with a colon
      {"http://us%65r:pa%20ss@proxy:3128", "proxy", "3128", "Basic dXNlcjpwYSBzcw==", ""},
      {"http://user:a:b@proxy:3128", "proxy", "3128", "Basic dXNlcjphOmI=", ""},
      {"http://user@proxy:3128", "proxy", "3128", "Basic dXNlcjo=", ""},
      {"https://proxy:3128", nullptr, "", "", "only http:// proxies are supported, not https://"},
      {"socks5://proxy:1080", nullptr, "", "", "only http:// proxies are supported, not socks5://"},
      {"http://proxy:0", nullptr, "", "", "the port is not a number from 1 to 65535"},
      {"http://proxy:99999", nullptr, "", "", "the port is not a number from 1 to 65535"},
      {"http://proxy:3128/path", nullptr, "", "", "a proxy address has no path"},
      {"http://:3128", nullptr, "", "", "no host"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_address(c.value, "https_proxy");
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed.ok()) << c.value;
      EXPECT_EQ(parsed.error().chain(), std::string("https_proxy is unusable: ") + c.error)
          << c.value;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.value << ": " << parsed.error().chain();
    EXPECT_EQ(parsed->host, c.host) << c.value;
    EXPECT_EQ(parsed->port, c.port) << c.value;
    EXPECT_EQ(parsed->authorization, c.authorization) << c.value;
    // The shown form never carries the credentials.
    EXPECT_EQ(parsed->display().find("user"), std::string::npos) << c.value;
  }
  // A refusal never repeats the value, which may hold a password.
  auto secret = parse_proxy_address("socks5://user:hunter2@proxy:1080", "http_proxy");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().chain().find("hunter2"), std::string::npos);
}

TEST(Proxy, NoProxyEntriesMatchDomainsAddressesNetworksAndPorts) {
  const struct {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {"example.com", "example.com.evil", "443", false},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"10.1.2.3", "10.1.2.4", "80", false},
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/24", "192.168.1.77", "80", true},
      {"192.168.1.0/24", "192.168.2.77", "80", false},
      {"fd00::/8", "fd12::5", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      // A bracketed network is the whole network, not its first address.
      {"[fd00::]/8", "fd12::5", "443", true},
      {"[fd00::]/8", "[fd12::5]", "443", true},
      {"[fd00::]/8", "fe80::1", "443", false},
      {"[fd00::]/8:443", "fd12::5", "443", true},
      {"[fd00::]/8:443", "fd12::5", "80", false},
      {"[fd00::1]:443", "fd00::1", "443", true},
      {"[fd00::1]:443", "fd00::1", "80", false},
      {"10.0.0.0/8", "ten.example", "80", false},  // a network matches addresses only
      {"a.test, b.test ,c.test", "c.test", "80", true},
      {"", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    bool direct = false;
    for (const auto& rule : parse_no_proxy(c.no_proxy)) {
      direct = direct || no_proxy_matches(rule, c.host, c.port);
    }
    EXPECT_EQ(direct, c.direct) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

TEST(Proxy, TheEnvironmentChoosesAProxyPerProtocolLowerCaseFirstAndLoopbackIsDirect) {
  std::map<std::string, std::string> env = {{"https_proxy", "http://lower:3128"},
                                            {"HTTPS_PROXY", "http://upper:3128"},
                                            {"HTTP_PROXY", "http://plain:8080"},
                                            {"NO_PROXY", "internal.corp"}};
  auto getenv = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const ProxySettings s = ProxySettings::from_environment(getenv);
  const struct {
    bool tls;
    const char* host;
    const char* proxy;  // nullptr: directly
  } cases[] = {
      {true, "backend.example", "lower"},   {false, "backend.example", "plain"},
      {true, "internal.corp", nullptr},     {true, "localhost", nullptr},
      {true, "127.0.0.1", nullptr},         {true, "127.9.8.7", nullptr},
      {false, "::1", nullptr},              {true, "[::1]", nullptr},
  };
  for (const auto& c : cases) {
    const auto via = s.for_destination(c.tls, c.host, "443");
    if (c.proxy == nullptr) {
      EXPECT_FALSE(via.has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(via.has_value() && via->ok()) << c.host;
    EXPECT_EQ((*via)->host, c.proxy) << c.host;
  }
  // An unusable proxy is kept as its error for the connections it would carry.
  env = {{"https_proxy", "socks5://proxy:1080"}};
  const ProxySettings bad = ProxySettings::from_environment(getenv);
  const auto via = bad.for_destination(true, "backend.example", "443");
  ASSERT_TRUE(via.has_value());
  ASSERT_FALSE(via->ok());
  EXPECT_EQ(via->error().top(), "https_proxy is unusable");
  EXPECT_FALSE(bad.for_destination(false, "backend.example", "80").has_value());
}

TEST(Proxy, TheTunnelRequestAndTheProxysAnswer) {
  ProxyAddress proxy{"proxy", "3128", "Basic dTpw"};
  EXPECT_EQ(connect_request("backend.example", "443", proxy),
            "CONNECT backend.example:443 HTTP/1.1\r\nHost: backend.example:443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
  proxy.authorization.clear();
  EXPECT_EQ(connect_request("fd00::1", "443", proxy),
            "CONNECT [fd00::1]:443 HTTP/1.1\r\nHost: [fd00::1]:443\r\n\r\n");
  EXPECT_TRUE(check_connect_reply("HTTP/1.1 200 Connection established\r\n\r\n").ok());
  EXPECT_TRUE(check_connect_reply("HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n").ok());
  const struct {
    const char* head;
    const char* error;
  } refused[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "the proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "the proxy refused the tunnel: 403 Forbidden"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "the proxy's answer is not HTTP"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "the proxy's answer is not HTTP"},
  };
  for (const auto& c : refused) {
    auto r = check_connect_reply(c.head);
    ASSERT_FALSE(r.ok()) << c.head;
    EXPECT_EQ(r.error().chain(), c.error);
  }
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
}

}  // namespace
}  // namespace zv
