#include "node/handshake.h"

#include "platform/timeout.h"

namespace zv {

namespace {

// The text at body.error.message, else body.message, else `fallback`.
std::string refusal_message(const json& body, const char* fallback) {
  if (body.is_object()) {
    auto err = body.find("error");
    if (err != body.end() && err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) return m->get<std::string>();
    }
    auto m = body.find("message");
    if (m != body.end() && m->is_string()) return m->get<std::string>();
  }
  return fallback;
}

Result<RegisterResponse> read_register_response(const json& body) {
  static const json kNull;
  const json* data = &kNull;
  if (body.is_object()) {
    auto it = body.find("data");
    if (it != body.end()) data = &*it;
  }
  auto reader = ObjectReader::open(*data);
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

std::string disconnected_message(const AgentEvent& e) {
  return "Disconnected (code " + std::to_string(e.code.value_or(0)) +
         "): " + e.reason.value_or("");
}

}  // namespace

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

Result<std::string> read_login_reply(const BackendResponse& res) {
  if (res.ok) {
    const json& b = res.body;
    if (b.is_object() && b.contains("data") && b["data"].is_object() &&
        b["data"].contains("token") && b["data"]["token"].is_string()) {
      return b["data"]["token"].get<std::string>();
    }
    return Error("No token in login response");
  }
  return Error("Login failed (HTTP " + std::to_string(res.status) +
               "): " + refusal_message(res.body, "login failed"));
}

Result<RegisterResponse> read_registration_reply(const BackendResponse& res) {
  if (!res.ok) {
    return Error("Registration failed (HTTP " + std::to_string(res.status) +
                 "): " + refusal_message(res.body, "unknown error"));
  }
  return read_register_response(res.body);
}

Awaitable<Result<std::string>> login(BackendClient& client, std::string email,
                                     std::string password) {
  json body = {{"email", std::move(email)}, {"password", std::move(password)}};
  auto res = co_await client.post("/api/v1/auth/login", std::move(body), std::nullopt);
  if (!res) co_return std::move(res).error();
  co_return read_login_reply(*res);
}

Awaitable<Result<RegisterResponse>> register_node(BackendClient& client,
                                                  const AgentConfig& config) {
  auto res = co_await client.post("/api/v1/nodes/register", registration_request(config),
                                  config.operator_jwt);
  if (!res) co_return std::move(res).error();
  co_return read_registration_reply(*res);
}

void apply_registration(AgentConfig& config, const RegisterResponse& reply) {
  config.node_id = reply.node_id;
  config.api_key = reply.api_key;
  config.claim_code = reply.claim_code;
  config.claim_code_expires_at = reply.claim_code_expires_at;
}

Awaitable<HandshakeOutcome> wait_for_handshake(EventReceiver& events, Clock::duration limit,
                                               std::uint64_t min_epoch) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto next = events.recv();
    auto got = co_await with_timeout(std::move(next), deadline - now);
    if (!got) break;  // the deadline came first
    if (!*got) {
      // Nobody can send any more; only the deadline can end the wait now.
      co_await sleep_for(deadline - Clock::now());
      break;
    }
    const AgentEvent& e = **got;
    if (e.epoch < min_epoch) continue;
    switch (e.kind) {
      case AgentEvent::Kind::kConnected:
        co_return HandshakeAccepted{};
      case AgentEvent::Kind::kError:
        co_return HandshakeFailed{e.text};
      case AgentEvent::Kind::kDisconnected:
        if (e.code == 4001 || e.code == 4002) co_return HandshakeAuthRejected{*e.code};
        co_return HandshakeFailed{disconnected_message(e)};
      default:
        break;  // anything else is not for the handshake
    }
  }
  co_return HandshakeFailed{"Handshake timed out (15 s)"};
}

namespace {

// Registers the node, keeps the identity the backend answers with and saves it at once, so
// that a restart reuses it. `missing` is the error when the answer carried no key.
Awaitable<Result<void>> register_and_save(const HandshakeContext& ctx, const char* missing) {
  AgentConfig& config = *ctx.config;
  auto reply = co_await register_node(*ctx.backend, config);
  if (!reply) co_return std::move(reply).error();
  apply_registration(config, *reply);
  auto saved = co_await ctx.save(config);
  if (!saved) co_return std::move(saved).error();
  if (!config.api_key) co_return Error(missing);
  co_return Result<void>();
}

}  // namespace

Awaitable<Result<void>> perform_handshake(HandshakeContext ctx) {
  AgentConfig& config = *ctx.config;

  // 1. Operator sign-in; failures only mean that registration goes without a token.
  if (!config.operator_jwt && config.login_email && config.login_password) {
    auto token = co_await login(*ctx.backend, *config.login_email, *config.login_password);
    if (token) {
      config.operator_jwt = std::move(*token);
      auto saved = co_await ctx.save(config);
      if (!saved) co_return std::move(saved).error();
    }
  }

  // 2. First registration when the node has no key.
  if (!config.api_key) {
    auto registered = co_await register_and_save(ctx, "API key missing after registration");
    if (!registered) co_return std::move(registered).error();
  }

  // 3-4. Connect and wait for the backend's word.
  auto connected = co_await ctx.session->connect(config.api_key);
  if (!connected) co_return std::move(connected).error();
  auto outcome = co_await wait_for_handshake(*ctx.events, ctx.wait_limit, ctx.session->epoch());
  if (std::holds_alternative<HandshakeAccepted>(outcome)) co_return Result<void>();
  if (auto* failed = std::get_if<HandshakeFailed>(&outcome)) {
    co_return Error("Handshake failed: " + failed->message);
  }

  // 5. The key was refused: register once more for a new one.
  config.api_key.reset();
  auto registered =
      co_await register_and_save(ctx, "API key still missing after re-registration");
  if (!registered) co_return std::move(registered).error();

  // 6-7. Connect with the new key and wait again.
  auto reconnected = co_await ctx.session->connect(config.api_key);
  if (!reconnected) co_return std::move(reconnected).error();
  // What the refused connection and its reconnects reported before this connect is stale.
  auto second = co_await wait_for_handshake(*ctx.events, ctx.wait_limit, ctx.session->epoch());
  if (std::holds_alternative<HandshakeAccepted>(second)) co_return Result<void>();
  if (auto* rejected = std::get_if<HandshakeAuthRejected>(&second)) {
    co_return Error("Auth rejected again (code " + std::to_string(rejected->code) +
                    ") after re-registration");
  }
  co_return Error("Handshake failed after re-registration: " +
                  std::get<HandshakeFailed>(second).message);
}

}  // namespace zv
