#include "platform/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/text.h"

namespace zv {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_port(std::string_view port) {
  unsigned n = 0;
  const char* end = port.data() + port.size();
  const auto [stop, ec] = std::from_chars(port.data(), end, n);
  return ec == std::errc() && stop == end && n >= 1 && n <= 65535;
}

std::string strip_brackets(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool is_loopback(std::string_view host) {
  if (iequals_ascii(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// The first `bits` bits of two addresses of one family agree.
bool same_network(const boost::asio::ip::address& a, const boost::asio::ip::address& b,
                  unsigned bits) {
  if (a.is_v4() != b.is_v4()) return false;
  auto bytes_of = [](const boost::asio::ip::address& x) {
    std::vector<unsigned char> out;
    if (x.is_v4()) {
      const auto b = x.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      const auto b = x.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  const auto bytes_a = bytes_of(a);
  const auto bytes_b = bytes_of(b);
  if (bits > bytes_a.size() * 8) return false;
  for (std::size_t i = 0; i < bytes_a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((bytes_a[i] & mask) != (bytes_b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::optional<std::string> first_set(const ProxySettings::Getenv& getenv, const char* lower_name,
                                     const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    auto value = getenv(name);
    if (value && !trim_space(*value).empty()) return std::string(trim_space(*value));
  }
  return std::nullopt;
}

}  // namespace

std::string ProxyAddress::display() const {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::string base64_encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Result<ProxyAddress> parse_proxy_address(std::string_view value, std::string_view variable) {
  const std::string unusable = std::string(variable) + " is unusable";
  std::string text(trim_space(value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(unusable).caused_by("not an address");
  const auto& u = *parsed;
  if (!iequals_ascii(u.scheme(), "http")) {
    return Error(unusable).caused_by("only http:// proxies are supported, not " +
                                     printable(std::string(u.scheme()), 20) + "://");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error(unusable).caused_by("no host");
  if (!u.encoded_path().empty() && u.encoded_path() != "/") {
    return Error(unusable).caused_by("a proxy address has no path");
  }
  ProxyAddress proxy;
  proxy.host = strip_brackets(u.encoded_host());
  proxy.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (!valid_port(proxy.port)) {
    return Error(unusable).caused_by("the port is not a number from 1 to 65535");
  }
  proxy.port = std::to_string(std::stoul(proxy.port));
  if (u.has_userinfo()) {
    const std::string credentials =
        std::string(u.user()) + ":" + (u.has_password() ? std::string(u.password()) : "");
    proxy.authorization = "Basic " + base64_encode(credentials);
  }
  return proxy;
}

std::vector<NoProxyRule> parse_no_proxy(std::string_view value) {
  std::vector<NoProxyRule> rules;
  while (!value.empty()) {
    const auto comma = value.find_first_of(", ");
    std::string_view entry = trim_space(value.substr(0, comma));
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (entry.empty()) continue;
    NoProxyRule rule;
    if (entry == "*") {
      rule.everything = true;
      rules.push_back(rule);
      continue;
    }
    // A port after the host: "h:443", "[::1]:443"; a bare IPv6 address keeps its colons. A
    // bracketed network keeps its prefix length: "[fd00::]/8" is the network, not fd00::.
    std::string_view host = entry;
    std::string_view prefix;  // "/N" of a bracketed network
    if (host.front() == '[') {
      const auto close = host.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view rest = host.substr(close + 1);
      if (rest.starts_with('/')) {
        prefix = rest.substr(0, rest.find(':'));
        rest.remove_prefix(prefix.size());
      }
      if (rest.starts_with(':')) rule.port = rest.substr(1);
      host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      const auto colon = host.find(':');
      rule.port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!rule.port.empty() && !valid_port(rule.port)) continue;
    while (!host.empty() && host.front() == '.') host.remove_prefix(1);
    if (host.empty()) continue;
    rule.pattern = lower(host) + std::string(prefix);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool no_proxy_matches(const NoProxyRule& rule, std::string_view host_in, std::string_view port) {
  if (rule.everything) return true;
  if (!rule.port.empty() && rule.port != port) return false;
  const std::string host = lower(strip_brackets(host_in));
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  const bool host_is_ip = !ec;
  const auto slash = rule.pattern.find('/');
  if (slash != std::string::npos) {
    if (!host_is_ip) return false;
    const auto network = boost::asio::ip::make_address(rule.pattern.substr(0, slash), ec);
    if (ec) return false;
    unsigned bits = 0;
    const std::string_view b = std::string_view(rule.pattern).substr(slash + 1);
    const auto [stop, bec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (bec != std::errc() || stop != b.data() + b.size()) return false;
    return same_network(address, network, bits);
  }
  if (host_is_ip) {
    const auto other = boost::asio::ip::make_address(rule.pattern, ec);
    return !ec && other == address;
  }
  return host == rule.pattern ||
         (host.size() > rule.pattern.size() && host.ends_with(rule.pattern) &&
          host[host.size() - rule.pattern.size() - 1] == '.');
}

ProxySettings ProxySettings::from_environment(const Getenv& getenv) {
  ProxySettings s;
  if (auto v = first_set(getenv, "https_proxy", "HTTPS_PROXY")) {
    s.https = parse_proxy_address(*v, "https_proxy");
  }
  if (auto v = first_set(getenv, "http_proxy", "HTTP_PROXY")) {
    s.http = parse_proxy_address(*v, "http_proxy");
  }
  if (auto v = first_set(getenv, "no_proxy", "NO_PROXY")) s.no_proxy = parse_no_proxy(*v);
  return s;
}

std::optional<Result<ProxyAddress>> ProxySettings::for_destination(bool tls,
                                                                   std::string_view host,
                                                                   std::string_view port) const {
  const auto& proxy = tls ? https : http;
  if (!proxy || is_loopback(strip_brackets(host))) return std::nullopt;
  for (const auto& rule : no_proxy) {
    if (no_proxy_matches(rule, host, port)) return std::nullopt;
  }
  return proxy;
}

namespace {
std::mutex g_proxy_mutex;
std::optional<ProxySettings> g_proxy_settings;  // guarded by g_proxy_mutex
}  // namespace

ProxySettings process_proxy_settings() {
  std::lock_guard lock(g_proxy_mutex);
  if (!g_proxy_settings) {
    g_proxy_settings = ProxySettings::from_environment([](const char* name) {
      const char* v = std::getenv(name);
      return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    });
  }
  return *g_proxy_settings;
}

void set_process_proxy_settings(ProxySettings settings) {
  std::lock_guard lock(g_proxy_mutex);
  g_proxy_settings = std::move(settings);
}

std::string connect_request(std::string_view host, std::string_view port,
                            const ProxyAddress& proxy) {
  const bool v6 = host.find(':') != std::string_view::npos;
  const std::string authority =
      (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) out += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  out += "\r\n";
  return out;
}

Result<void> check_connect_reply(std::string_view head) {
  const auto eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (status_line.substr(0, 7) != "HTTP/1." || status_line.size() < 12 || status_line[8] != ' ') {
    return Error("the proxy's answer is not HTTP");
  }
  unsigned status = 0;
  const auto code = status_line.substr(9, 3);
  const auto [stop, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || stop != code.data() + code.size()) {
    return Error("the proxy's answer is not HTTP");
  }
  if (status >= 200 && status <= 299) return {};
  return Error("the proxy refused the tunnel: " + printable(status_line.substr(9), 120));
}

}  // namespace zv
