#include "node/backend_client.h"

#include "platform/text.h"

namespace zv {

namespace {

// The backend answers for itself: a redirect elsewhere is refused, never followed with the
// node's key or registration.
HttpClient::Options same_origin_only(HttpClient::Options options) {
  options.cross_origin_redirects = false;
  return options;
}

}  // namespace

BackendClient::BackendClient(Executor ex, std::string_view base, HttpClient::Options options)
    : base_(trim_trailing_slashes(base)),
      http_(std::make_shared<HttpClient>(std::move(ex), same_origin_only(std::move(options)))) {}

Awaitable<Result<BackendResponse>> BackendClient::request(std::string method, std::string path,
                                                          std::optional<std::string> bearer,
                                                          std::optional<json> body) {
  const std::string url = base_ + path;
  HttpRequest req(method, url);
  if (bearer) req.headers.push_back(HttpHeader{"Authorization", "Bearer " + *bearer});
  if (body) {
    auto text = dump_compact(*body);
    if (!text) co_return Error(method + " " + url).caused_by(text.error());
    req.body = std::move(*text);
  }
  auto opened = co_await http_->open(std::move(req));
  if (!opened) co_return Error(method + " " + url).caused_by(opened.error());

  BackendResponse res;
  res.status = static_cast<std::uint16_t>((*opened)->status());
  res.ok = res.status >= 200 && res.status <= 299;
  // The status stands even when the body cannot be read or parsed: the body is then null.
  auto text = co_await (*opened)->read_all();
  if (text && !text->empty()) {
    auto parsed = parse_json(*text);
    if (parsed) res.body = std::move(parsed->value);
  }
  co_return res;
}

Awaitable<Result<BackendResponse>> BackendClient::post(std::string path, json body,
                                                       std::optional<std::string> bearer) {
  std::optional<json> payload(std::move(body));
  co_return co_await request("POST", std::move(path), std::move(bearer), std::move(payload));
}

}  // namespace zv
