#pragma once

// Outgoing connections through an HTTP proxy, as the environment asks: `https_proxy` for TLS
// destinations (https, wss), `http_proxy` for plain ones (http, ws), `no_proxy` for the
// destinations reached directly; the lower-case name first, then the upper-case one. Every
// proxied connection is a CONNECT tunnel, so TLS still runs end to end against the
// destination's own name, which the proxy resolves. Destinations on this machine (localhost,
// 127.0.0.0/8, ::1) are always reached directly, whatever the environment says.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zv {

// One proxy. Its credentials, if the address held any, are kept only as the header value.
struct ProxyAddress {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string authorization;  // "Basic <base64 of user:password>", or empty
  // "http://host:port": how errors and logs name it, never with its user or password.
  [[nodiscard]] std::string display() const;
};

// A `no_proxy` entry: "*", a domain ("example.com" or ".example.com", its subdomains
// included), an IP address, or an IP network ("10.0.0.0/8", "fd00::/8"); any of them but "*"
// may end in ":port".
struct NoProxyRule {
  std::string pattern;  // lower case, without a leading "." and without the port
  std::string port;     // empty: any port
  bool everything = false;
};

struct ProxySettings {
  // The variable's value when set and not empty; a value that is not a usable proxy address
  // is kept as an error, so that the connections it was meant for fail instead of going
  // around it.
  std::optional<Result<ProxyAddress>> https;
  std::optional<Result<ProxyAddress>> http;
  std::vector<NoProxyRule> no_proxy;

  using Getenv = std::function<std::optional<std::string>(const char* name)>;
  static ProxySettings from_environment(const Getenv& getenv);

  // How to reach host:port: nullopt directly, else through this proxy (or the error of the
  // unusable one configured for it).
  [[nodiscard]] std::optional<Result<ProxyAddress>> for_destination(bool tls,
                                                                    std::string_view host,
                                                                    std::string_view port) const;
};

// "http://user:pass@host:port", "http://host:port" or "host:port" (the port defaults to 80).
// Refused: another scheme (https, socks5), no host, a bad port, a path. The user and password
// are percent-decoded. Errors name the variable and never repeat the value, which may hold a
// password.
Result<ProxyAddress> parse_proxy_address(std::string_view value, std::string_view variable);
std::vector<NoProxyRule> parse_no_proxy(std::string_view value);
// True when `host` (and `port`) match the rule; names compare without regard to case.
bool no_proxy_matches(const NoProxyRule& rule, std::string_view host, std::string_view port);

// The settings of this process: read from its environment on first use. Tests may replace
// them; connections opened afterwards use the new ones.
ProxySettings process_proxy_settings();
void set_process_proxy_settings(ProxySettings settings);

// The CONNECT request for host:port through `proxy`, and the check of the proxy's answer head
// (status line and headers, up to the blank line): a 2xx opens the tunnel; anything else is
// an error naming the status ("the proxy refused the tunnel: 407 Proxy Authentication
// Required").
std::string connect_request(std::string_view host, std::string_view port,
                            const ProxyAddress& proxy);
Result<void> check_connect_reply(std::string_view head);

// Base64 (standard alphabet, with padding).
std::string base64_encode(std::string_view data);

}  // namespace zv
