// Addresses, redirects and proxies: any URL text is taken apart or refused, and whatever a
// server puts in a redirect's Location, the request that follows never goes from https to http,
// never takes a body or a credential to another origin, and never leaves the origin of a client
// that allows no other. A proxy address is shown without its user, a refusal never repeats the
// value, and no no_proxy list sends this machine's own addresses through a proxy.

#include "platform/http_client.h"
#include "platform/proxy.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool has_credential(const zv::HttpRequest& r) {
  for (const auto& h : r.headers) {
    for (const char* name : {"authorization", "cookie", "x-api-key", "proxy-authorization"}) {
      if (zv::iequals_ascii(h.name, name)) return true;
    }
  }
  return false;
}

bool from_target_ok(std::string_view base) {
  return zv::parse_net_target(base, zv::kHttpSchemes).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string_view base = in.field();
  const std::string_view location = in.field();

  (void)parse_net_target(base, kHttpSchemes);
  (void)parse_net_target(location, kWsSchemes);

  // The base as a proxy's host and port behind a user and password, the location as a
  // no_proxy list. The credentials show nowhere but where the host itself has their text.
  (void)parse_proxy_address(base, "http_proxy");
  const std::string with_user = "http://fuzzuser:fuzzpass@" + std::string(base);
  auto proxy = parse_proxy_address(with_user, "https_proxy");
  if (proxy) {
    for (const char* secret : {"fuzzuser", "fuzzpass"}) {
      if (proxy->host.find(secret) != std::string::npos) continue;
      ZV_FUZZ_CHECK(proxy->display().find(secret) == std::string::npos);
    }
  } else {
    ZV_FUZZ_CHECK(proxy.error().chain().find("fuzzpass") == std::string::npos);
  }
  ProxySettings settings;
  settings.https = parse_proxy_address("http://proxy.test:3128", "https_proxy");
  settings.no_proxy = parse_no_proxy(location);
  for (const char* loopback : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    ZV_FUZZ_CHECK(!settings.for_destination(true, loopback, "443").has_value());
  }
  if (from_target_ok(base)) {
    auto t = parse_net_target(base, kHttpSchemes);
    (void)settings.for_destination(t->tls, t->host, t->port);
  }

  auto from = parse_net_target(base, kHttpSchemes);
  if (!from) return 0;
  static constexpr unsigned kStatuses[] = {301, 302, 303, 307, 308};
  const unsigned status = kStatuses[choice % 5];
  const bool cross_origin = (choice & 0x08) != 0;
  HttpRequest request((choice & 0x10) != 0 ? "POST" : "GET", std::string(base));
  request.headers = {{"Authorization", "Bearer secret"}, {"X-Api-Key", "key"}, {"Accept", "*/*"}};
  if ((choice & 0x20) != 0) request.body = R"({"password":"secret"})";

  auto next = follow_redirect(request, status, location, cross_origin);
  if (!next) return 0;
  auto to = parse_net_target(next->url, kHttpSchemes);
  ZV_FUZZ_CHECK(to.ok());
  if (from->tls) ZV_FUZZ_CHECK(to->tls);
  if (to->pool_key() != from->pool_key()) {
    ZV_FUZZ_CHECK(cross_origin);
    ZV_FUZZ_CHECK(!next->body.has_value());
    ZV_FUZZ_CHECK(!has_credential(*next));
  }
  return 0;
}
