#include "platform/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <system_error>

#include "platform/text.h"

namespace zv {

std::string NetTarget::pool_key() const {
  return (tls ? "https://" : "http://") + host + ":" + port;
}

bool has_user_info(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_userinfo();
}

std::string address_for_display(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<NetTarget> parse_net_target(std::string_view url, const UrlSchemes& schemes) {
  const std::string noun(schemes.noun);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("invalid " + noun).caused_by(parsed.error().message());
  const auto& u = *parsed;
  NetTarget t;
  const auto scheme = u.scheme();
  if (iequals_ascii(scheme, schemes.tls)) {
    t.tls = true;
  } else if (!iequals_ascii(scheme, schemes.plain)) {
    return Error("unsupported " + noun + " scheme \"" + std::string(scheme) + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error(noun + " has no host");
  if (u.has_userinfo()) return Error(noun + " must not hold a user name or password");
  std::string host(u.encoded_host());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  t.host = std::move(host);
  const std::string default_port = t.tls ? "443" : "80";
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  // The parser is lenient about what follows the host: "h:4x/api" and "h:80:/api" would reach
  // the wrong port or path instead of failing here.
  unsigned port = 0;
  const char* end = t.port.data() + t.port.size();
  const auto [stop, ec] = std::from_chars(t.port.data(), end, port);
  if (ec != std::errc() || stop != end || port < 1 || port > 65535) {
    return Error("invalid " + noun)
        .caused_by("port \"" + t.port + "\" is not a number from 1 to 65535");
  }
  t.port = std::to_string(port);  // "0080" is port 80
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return Error("invalid " + noun).caused_by("the path must start with \"/\"");
  }
  t.host_header = std::string(u.encoded_host());
  if (t.port != default_port) t.host_header += ":" + t.port;
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace zv
