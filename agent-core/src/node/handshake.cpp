#include "node/handshake.h"

#include "platform/timeout.h"

namespace zv {

namespace {

std::string disconnected_message(const AgentEvent& e) {
  return "Disconnected (code " + std::to_string(e.code.value_or(0)) +
         "): " + e.reason.value_or("");
}

}  // namespace

Result<std::string> read_login_reply(const AccountReply& reply) {
  if (reply.ok) {
    if (reply.token) return *reply.token;
    return Error("No token in login response");
  }
  return Error("Login failed (HTTP " + std::to_string(reply.status) +
               "): " + reply.message.value_or("login failed"));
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
  auto reply = co_await ctx.backend->register_node(config);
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
    auto answer = co_await ctx.backend->login(*config.login_email, *config.login_password);
    auto token = answer ? read_login_reply(*answer) : Result<std::string>(answer.error());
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
