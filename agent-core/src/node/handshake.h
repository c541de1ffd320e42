#pragma once

// Getting a node accepted by the backend: operator sign-in when possible, registration when the
// node has no key, opening the connection, waiting for the backend's "connected", and one
// re-registration when the backend refuses the key. Every change to the identity is saved at
// once so that a restart reuses it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/config.h"
#include "node/backend_client.h"
#include "node/events.h"
#include "node/node_session.h"

namespace zv {

// The token of a 2xx sign-in answer, else an error that carries the status and the backend's
// own message.
Result<std::string> read_login_reply(const AccountReply& reply);

// Keeps the identity a registration handed out.
void apply_registration(AgentConfig& config, const RegisterResponse& reply);

struct HandshakeAccepted {};
struct HandshakeAuthRejected {
  std::uint16_t code = 0;
};
struct HandshakeFailed {
  std::string message;
};
using HandshakeOutcome = std::variant<HandshakeAccepted, HandshakeAuthRejected, HandshakeFailed>;

inline constexpr std::chrono::seconds kHandshakeTimeout{15};

// Reads the agent's events for at most `limit` (not extended by events) and returns how the
// wait for the backend's confirmation ended. Events of connections older than `min_epoch`
// (replaced by a later connect) are discarded like any other event the wait does not want.
Awaitable<HandshakeOutcome> wait_for_handshake(EventReceiver& events,
                                               Clock::duration limit = kHandshakeTimeout,
                                               std::uint64_t min_epoch = 0);

// What the handshake works on: the agent's configuration (changed and saved here), its backend
// client, its connection and the receiving end of its event channel.
struct HandshakeContext {
  AgentConfig* config = nullptr;
  BackendClient* backend = nullptr;
  NodeSession* session = nullptr;
  EventReceiver* events = nullptr;
  // Saves the configuration; a failure ends the handshake with its error.
  std::function<Awaitable<Result<void>>(const AgentConfig&)> save;
  Clock::duration wait_limit = kHandshakeTimeout;
};

// The steps (numbered the same in the code):
//   1. operator sign-in, when there is no token but an e-mail address and a password;
//   2. registration, when the node has no key;
//   3. connecting with the key, and 4. waiting for the backend's word;
//   5. on a refused key, registering once more for a new one;
//   6. connecting with the new key, and 7. waiting again.
Awaitable<Result<void>> perform_handshake(HandshakeContext ctx);

}  // namespace zv
