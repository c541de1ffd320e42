#pragma once

// The backend's REST API, one typed call per endpoint: the agent, the window's commands and
// the daemon's checks all reach the backend through here, and each answer is decoded once.
// A call joins the base address with the endpoint's path, adds the credentials the endpoint
// takes, sends JSON and reads the answer without retrying. No headers of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace zv {

struct BackendResponse {
  std::uint16_t status = 0;
  bool ok = false;  // 200..299
  json body;        // null when the body is empty, not JSON, or could not be read completely
  // Why `body` is null: the body could not be read whole, or is not JSON (an empty one
  // included). Absent when the body parsed.
  std::optional<Error> unreadable;
};

// The answer to an operator's sign-in or account registration.
struct AccountReply {
  std::uint16_t status = 0;
  bool ok = false;                      // 200..299
  bool success = false;                 // the body's `success` is true
  std::optional<std::string> token;     // data.token
  std::optional<std::string> role;      // data.user.role
  std::optional<std::string> message;   // error.message, else message: the backend's reason
  std::optional<Error> unreadable;      // as in BackendResponse
};
AccountReply read_account_reply(const BackendResponse& res);

// The identity a node registration hands out.
struct RegisterResponse {
  std::string node_id;
  std::string api_key;
  std::optional<std::string> claim_code;
  std::optional<std::string> claim_code_expires_at;
  std::optional<std::string> user_id;
};

// The agent version that registration sends: the version of the node protocol this agent
// speaks, which the backend reads. Not the program's version.
inline constexpr const char* kRegistrationAgentVersion = "0.1.0";

// The registration request body built from the configuration.
json registration_request(const AgentConfig& config);
// The new identity of a 2xx answer, else an error that carries the status and the backend's
// own message.
Result<RegisterResponse> read_registration_reply(const BackendResponse& res);

// The node's own task list, for the window.
struct NodeTasksReply {
  std::uint16_t status = 0;
  bool ok = false;  // 200..299; nothing below is read otherwise
  // The body's `data` member ({tasks, stats}), as it stands; absent when the body has none.
  std::optional<json> data;
  double total_reward = 0;          // data.stats.totalReward when it is a number
  std::optional<Error> unreadable;  // a 2xx answer whose body is not JSON
};
NodeTasksReply read_node_tasks(const BackendResponse& res);

class BackendClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{30'000};

  // `base` is the backend's address; trailing "/" are removed. `options` sets the time limit
  // (each user has its own) and, for tests, an extra certificate authority; redirects to
  // another origin are always refused.
  BackendClient(Executor ex, std::string_view base,
                HttpClient::Options options = default_options());

  // Every call below fails only when no answer arrived: the error's top-level message is
  // "METHOD URL" and the transport error is its cause. An answer of any status is decoded.

  // GET /api/v1/health.
  Awaitable<Result<BackendResponse>> health();
  // POST /api/v1/auth/login with {email, password}.
  Awaitable<Result<AccountReply>> login(std::string email, std::string password);
  // POST /api/v1/auth/register with {email, password}.
  Awaitable<Result<AccountReply>> register_account(std::string email, std::string password);
  // POST /api/v1/nodes/register with the configuration's registration request, under the
  // operator's token when it has one. A refusal or an answer without an identity is an error
  // too (see read_registration_reply).
  Awaitable<Result<RegisterResponse>> register_node(const AgentConfig& config);
  // GET /api/v1/nodes/me/tasks?limit=N under the node's key.
  Awaitable<Result<NodeTasksReply>> node_tasks(std::string api_key, unsigned limit);

  // METHOD base+path, with "Authorization: Bearer <bearer>" when given and `body` as JSON: the
  // one exchange every call above makes. Fails only when no answer arrived, as they do.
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
  Awaitable<Result<BackendResponse>> send(std::string method, std::string path,
                                          std::vector<HttpHeader> headers,
                                          std::optional<json> body);
  Awaitable<Result<AccountReply>> account(std::string path, std::string email,
                                          std::string password);

  std::string base_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace zv
