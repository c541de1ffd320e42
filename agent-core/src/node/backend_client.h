#pragma once

// The agent's client for the backend's REST API: joins the base address with a path, adds the
// operator's bearer token when given, sends JSON and hands back the status and the parsed body
// without judging them. No retries, no headers of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "platform/json.h"

namespace zv {

struct BackendResponse {
  std::uint16_t status = 0;
  bool ok = false;  // 200..299
  json body;        // null when the body is empty, not JSON, or could not be read completely
};

class BackendClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30'000};

  // `base` is the backend's address; trailing "/" are removed. `options` exists for tests that
  // need a shorter time limit or an extra certificate authority.
  BackendClient(Executor ex, std::string_view base,
                HttpClient::Options options = default_options());

  // METHOD base+path. An answer of any status is a BackendResponse; an error means no answer
  // arrived, and its top-level message is "METHOD URL" with the transport error as cause.
  Awaitable<Result<BackendResponse>> request(std::string method, std::string path,
                                             std::optional<std::string> bearer,
                                             std::optional<json> body);
  Awaitable<Result<BackendResponse>> post(std::string path, json body,
                                          std::optional<std::string> bearer);

  [[nodiscard]] const std::string& base() const { return base_; }

  static HttpClient::Options default_options() {
    HttpClient::Options o;
    o.timeout = kTimeout;
    return o;
  }

 private:
  std::string base_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace zv
