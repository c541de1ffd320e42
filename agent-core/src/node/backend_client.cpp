#include "node/backend_client.h"

#include "platform/text.h"
#include "platform/url.h"

namespace zv {

namespace {

// The backend answers for itself: a redirect elsewhere is refused, never followed with the
// node's key, registration or an operator's password.
HttpClient::Options same_origin_only(HttpClient::Options options) {
  options.cross_origin_redirects = false;
  return options;
}

// The member `name` of `object`, or null when `object` is not an object or has no such member.
const json* member(const json* object, const char* name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const json& root, std::initializer_list<const char*> path) {
  const json* at = &root;
  for (const char* name : path) at = member(at, name);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// The backend's reason for a refusal: error.message, else message.
std::optional<std::string> refusal_message(const json& body) {
  if (auto m = text_at(body, {"error", "message"})) return m;
  return text_at(body, {"message"});
}

Result<RegisterResponse> read_register_response(const json& body) {
  static const json kNull;
  const json* data = member(&body, "data");
  auto reader = ObjectReader::open(data != nullptr ? *data : kNull);
  if (!reader) return Error("invalid registration reply").caused_by(reader.error());
  RegisterResponse r;
  auto node_id = reader->string("nodeId");
  if (!node_id) return Error("invalid registration reply").caused_by(node_id.error());
  auto api_key = reader->string("apiKey");
  if (!api_key) return Error("invalid registration reply").caused_by(api_key.error());
  auto claim = reader->optional_string("claimCode");
  if (!claim) return Error("invalid registration reply").caused_by(claim.error());
  auto expires = reader->optional_string("claimCodeExpiresAt");
  if (!expires) return Error("invalid registration reply").caused_by(expires.error());
  auto user = reader->optional_string("userId");
  if (!user) return Error("invalid registration reply").caused_by(user.error());
  r.node_id = std::move(*node_id);
  r.api_key = std::move(*api_key);
  r.claim_code = std::move(*claim);
  r.claim_code_expires_at = std::move(*expires);
  r.user_id = std::move(*user);
  return r;
}

}  // namespace

AccountReply read_account_reply(const BackendResponse& res) {
  AccountReply out;
  out.status = res.status;
  out.ok = res.ok;
  const json* success = member(&res.body, "success");
  out.success = success != nullptr && success->is_boolean() && success->get<bool>();
  out.token = text_at(res.body, {"data", "token"});
  out.role = text_at(res.body, {"data", "user", "role"});
  out.message = refusal_message(res.body);
  out.unreadable = res.unreadable;
  return out;
}

json registration_request(const AgentConfig& config) {
  json specs = json::object();
  if (config.specs) {
    specs["cpu"] = config.specs->cpu;
    specs["memory"] = config.specs->memory;
    specs["gpu"] = config.specs->gpu;
    specs["gpuMemory"] = config.specs->gpu_memory;
  }
  json body;
  body["nodeId"] = config.node_id ? json(*config.node_id) : json(nullptr);
  body["name"] = config.node_name;
  body["specs"] = std::move(specs);
  body["capabilities"] = config.capabilities;
  body["supportedModels"] = config.supported_models;
  body["version"] = kRegistrationAgentVersion;
  return body;
}

Result<RegisterResponse> read_registration_reply(const BackendResponse& res) {
  if (!res.ok) {
    return Error("Registration failed (HTTP " + std::to_string(res.status) +
                 "): " + refusal_message(res.body).value_or("unknown error"));
  }
  return read_register_response(res.body);
}

NodeTasksReply read_node_tasks(const BackendResponse& res) {
  NodeTasksReply out;
  out.status = res.status;
  out.ok = res.ok;
  if (!res.ok) return out;
  if (res.unreadable) {
    out.unreadable = res.unreadable;
    return out;
  }
  if (const json* data = member(&res.body, "data")) {
    out.data = *data;
    const json* total = member(member(data, "stats"), "totalReward");
    if (total != nullptr && total->is_number()) out.total_reward = total->get<double>();
  }
  return out;
}

BackendClient::BackendClient(Executor ex, std::string_view base, HttpClient::Options options)
    : base_(trim_trailing_slashes(base)),
      http_(std::make_shared<HttpClient>(std::move(ex), same_origin_only(std::move(options)))) {}

Awaitable<Result<BackendResponse>> BackendClient::request(std::string method, std::string path,
                                                          std::optional<std::string> bearer,
                                                          std::optional<json> body) {
  std::vector<HttpHeader> headers;
  if (bearer) headers.push_back(HttpHeader{"Authorization", "Bearer " + *bearer});
  co_return co_await send(std::move(method), std::move(path), std::move(headers),
                          std::move(body));
}

Awaitable<Result<BackendResponse>> BackendClient::post(std::string path, json body,
                                                       std::optional<std::string> bearer) {
  std::optional<json> payload(std::move(body));
  co_return co_await request("POST", std::move(path), std::move(bearer), std::move(payload));
}

Awaitable<Result<BackendResponse>> BackendClient::send(std::string method, std::string path,
                                                       std::vector<HttpHeader> headers,
                                                       std::optional<json> body) {
  const std::string url = base_ + path;
  const std::string shown = method + " " + address_for_display(url);
  HttpRequest req(method, url);
  req.headers = std::move(headers);
  if (body) {
    auto text = dump_compact(*body);
    if (!text) co_return Error(shown).caused_by(text.error());
    req.body = std::move(*text);
  }
  auto opened = co_await http_->open(std::move(req));
  if (!opened) co_return Error(shown).caused_by(opened.error());

  BackendResponse res;
  res.status = static_cast<std::uint16_t>((*opened)->status());
  res.ok = res.status >= 200 && res.status <= 299;
  // The status stands even when the body cannot be read or parsed: the body is then null.
  auto text = co_await (*opened)->read_all();
  if (!text) {
    res.unreadable = std::move(text).error();
    co_return res;
  }
  auto parsed = parse_json(*text);
  if (parsed) {
    res.body = std::move(parsed->value);
  } else {
    res.unreadable = std::move(parsed).error();
  }
  co_return res;
}

Awaitable<Result<BackendResponse>> BackendClient::health() {
  co_return co_await request("GET", "/api/v1/health", std::nullopt, std::nullopt);
}

Awaitable<Result<AccountReply>> BackendClient::account(std::string path, std::string email,
                                                       std::string password) {
  json body{{"email", std::move(email)}, {"password", std::move(password)}};
  auto res = co_await post(std::move(path), std::move(body), std::nullopt);
  if (!res) co_return std::move(res).error();
  co_return read_account_reply(*res);
}

Awaitable<Result<AccountReply>> BackendClient::login(std::string email, std::string password) {
  co_return co_await account("/api/v1/auth/login", std::move(email), std::move(password));
}

Awaitable<Result<AccountReply>> BackendClient::register_account(std::string email,
                                                                std::string password) {
  co_return co_await account("/api/v1/auth/register", std::move(email), std::move(password));
}

Awaitable<Result<RegisterResponse>> BackendClient::register_node(const AgentConfig& config) {
  auto res = co_await post("/api/v1/nodes/register", registration_request(config),
                           config.operator_jwt);
  if (!res) co_return std::move(res).error();
  co_return read_registration_reply(*res);
}

Awaitable<Result<NodeTasksReply>> BackendClient::node_tasks(std::string api_key,
                                                            unsigned limit) {
  std::vector<HttpHeader> headers{HttpHeader{"x-api-key", std::move(api_key)}};
  auto res = co_await send("GET", "/api/v1/nodes/me/tasks?limit=" + std::to_string(limit),
                           std::move(headers), std::nullopt);
  if (!res) co_return std::move(res).error();
  co_return read_node_tasks(*res);
}

}  // namespace zv
